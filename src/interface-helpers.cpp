// interface-helpers.cpp: single passes over the user's data for the R
// interface, so that its checks and diagnostics allocate no temporary vector
// of the data's length: finiteness of a vector, the Gram matrix of
// covariates less their group means, and the product of a Laplacian with a
// vector.

#include "sparse.h"

#include <cmath>
#include <vector>

// TRUE when every element of a double, integer or logical vector is finite
// (not NA, NaN or infinite); FALSE for any other type.
SEXP all_finite(SEXP x) {
  const R_xlen_t n = Rf_xlength(x);
  bool ok = true;
  if (TYPEOF(x) == REALSXP) {
    const double* v = REAL_RO(x);
    for (R_xlen_t k = 0; k < n && ok; ++k) ok = std::isfinite(v[k]);
  } else if (TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP) {
    const int* v = TYPEOF(x) == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x);
    for (R_xlen_t k = 0; k < n && ok; ++k) ok = v[k] != NA_INTEGER;
  } else {
    ok = false;
  }
  return Rf_ScalarLogical(ok ? 1 : 0);
}

// For the double n x p matrix X, groups g (integers 1..G, or NULL for one
// group) and weights w (n): over the rows with w > 0, the p x p matrix of
// sums of products of the columns less their group means (means over those
// rows, unweighted), and the largest absolute value of every column there.
// Two passes (means, then centred products), as accurate as centring first.
SEXP centred_gram(SEXP X, SEXP g, SEXP w) {
  if (!Rf_isReal(X) || !Rf_isMatrix(X)) sparse_engine::fail("X must be a double matrix");
  const int n = Rf_nrows(X), p = Rf_ncols(X);
  if (!Rf_isReal(w) || Rf_xlength(w) != n) sparse_engine::fail("w must be a double vector of nrow(X)");
  const bool one = Rf_isNull(g);
  if (!one && (TYPEOF(g) != INTSXP || Rf_xlength(g) != n))
    sparse_engine::fail("g must be NULL or an integer vector of nrow(X)");
  const double* x = REAL_RO(X);
  const double* wt = REAL_RO(w);
  const int* gr = one ? nullptr : INTEGER_RO(g);
  int G = 1;
  if (!one) {
    for (int i = 0; i < n; ++i) {
      if (gr[i] < 1) sparse_engine::fail("g must hold positive group numbers");
      if (gr[i] > G) G = gr[i];
    }
  }
  std::vector<double> mean(static_cast<size_t>(G) * p, 0.0);
  std::vector<double> size(G, 0.0);
  Rcpp::NumericVector scale(p);
  for (int i = 0; i < n; ++i) {
    if (!(wt[i] > 0)) continue;
    const int k = one ? 0 : gr[i] - 1;
    size[k] += 1.0;
  }
  for (int j = 0; j < p; ++j) {
    const double* col = x + static_cast<size_t>(j) * n;
    double* m = mean.data() + static_cast<size_t>(j) * G;
    double big = 0.0;
    for (int i = 0; i < n; ++i) {
      if (!(wt[i] > 0)) continue;
      m[one ? 0 : gr[i] - 1] += col[i];
      big = std::max(big, std::abs(col[i]));
    }
    for (int k = 0; k < G; ++k)
      if (size[k] > 0) m[k] /= size[k];
    scale[j] = big;
  }
  Rcpp::NumericMatrix out(p, p);
  std::vector<double> r(p);
  for (int i = 0; i < n; ++i) {
    if (!(wt[i] > 0)) continue;
    const int k = one ? 0 : gr[i] - 1;
    for (int j = 0; j < p; ++j)
      r[j] = x[static_cast<size_t>(j) * n + i] - mean[static_cast<size_t>(j) * G + k];
    for (int b = 0; b < p; ++b)
      for (int a = b; a < p; ++a) out(a, b) += r[a] * r[b];
  }
  for (int b = 0; b < p; ++b)
    for (int a = b + 1; a < p; ++a) out(b, a) = out(a, b);
  return Rcpp::List::create(Rcpp::Named("gram") = out, Rcpp::Named("scale") = scale);
}

// L a for the n x n Laplacian L stored in the slots of a dgCMatrix (both
// triangles) or, with `triangle` TRUE, of a dsCMatrix (one triangle, either),
// and a double vector a of length n.
SEXP laplacian_times(SEXP L, SEXP a, SEXP triangle) {
  SEXP dim = R_do_slot(L, Rf_install("Dim"));
  const int n = INTEGER(dim)[0];
  if (INTEGER(dim)[1] != n) sparse_engine::fail("the Laplacian must be square");
  if (!Rf_isReal(a) || Rf_xlength(a) != n) sparse_engine::fail("a must be a double vector of length n");
  SEXP pp = R_do_slot(L, Rf_install("p")), ii = R_do_slot(L, Rf_install("i")),
       xx = R_do_slot(L, Rf_install("x"));
  if (TYPEOF(pp) != INTSXP || Rf_xlength(pp) != static_cast<R_xlen_t>(n) + 1 ||
      TYPEOF(ii) != INTSXP || !Rf_isReal(xx))
    sparse_engine::fail("the Laplacian must be a valid sparse matrix");
  const int* p = INTEGER(pp);
  const int* i = INTEGER(ii);
  const double* x = REAL(xx);
  if (p[n] > Rf_xlength(ii) || p[n] > Rf_xlength(xx)) sparse_engine::fail("the Laplacian must be a valid sparse matrix");
  const bool tri = Rf_asLogical(triangle) == 1;
  const double* v = REAL_RO(a);
  Rcpp::NumericVector out(n);
  double* y = out.begin();
  for (int j = 0; j < n; ++j) {
    for (int k = p[j]; k < p[j + 1]; ++k) {
      const int r = i[k];
      if (r < 0 || r >= n) sparse_engine::fail("the Laplacian must be a valid sparse matrix");
      y[r] += x[k] * v[j];
      if (tri && r != j) y[j] += x[k] * v[r];
    }
  }
  return out;
}

// The observations' linear predictors alpha[node, k] + (X beta)[, k] +
// offset for every column k of alpha (N x K, the network's nodes) and of
// beta (p x K), with X the double nobs x p matrix: a nobs x K matrix written
// in one pass.
SEXP linear_predictors(SEXP alpha, SEXP node, SEXP X, SEXP beta, SEXP offset) {
  if (!Rf_isReal(alpha) || !Rf_isMatrix(alpha) || !Rf_isReal(X) || !Rf_isMatrix(X) ||
      !Rf_isReal(beta) || !Rf_isMatrix(beta) || !Rf_isReal(offset) || TYPEOF(node) != INTSXP)
    sparse_engine::fail("linear predictors need double matrices, integer nodes and a double offset");
  const int N = Rf_nrows(alpha), K = Rf_ncols(alpha);
  const int n = Rf_nrows(X), p = Rf_ncols(X);
  if (Rf_nrows(beta) != p || Rf_ncols(beta) != K || Rf_xlength(node) != n || Rf_xlength(offset) != n)
    sparse_engine::fail("linear predictors: the shapes of alpha, node, X, beta and offset differ");
  const double* a = REAL_RO(alpha);
  const double* x = REAL_RO(X);
  const double* b = REAL_RO(beta);
  const double* off = REAL_RO(offset);
  const int* v = INTEGER_RO(node);
  for (int i = 0; i < n; ++i)
    if (v[i] == NA_INTEGER || v[i] < 1 || v[i] > N) sparse_engine::fail("linear predictors: node out of range");
  Rcpp::NumericMatrix out(n, K);
  for (int k = 0; k < K; ++k) {
    double* e = out.begin() + static_cast<size_t>(k) * n;
    const double* ak = a + static_cast<size_t>(k) * N;
    // in the order of alpha[node, ] + X %*% beta + offset: the products
    // summed over the covariates first
    for (int j = 0; j < p; ++j) {
      const double bj = b[static_cast<size_t>(k) * p + j];
      const double* xj = x + static_cast<size_t>(j) * n;
      for (int i = 0; i < n; ++i) e[i] += xj[i] * bj;
    }
    for (int i = 0; i < n; ++i) e[i] = (ak[v[i] - 1] + e[i]) + off[i];
  }
  return out;
}

// For every column of the double matrix X: the sum of its absolute values
// and the largest distance of a value from the column's mean.
SEXP column_summaries(SEXP X) {
  if (!Rf_isReal(X) || !Rf_isMatrix(X)) sparse_engine::fail("X must be a double matrix");
  const int n = Rf_nrows(X), p = Rf_ncols(X);
  const double* x = REAL_RO(X);
  Rcpp::NumericVector abs_sum(p), spread(p);
  for (int j = 0; j < p; ++j) {
    const double* c = x + static_cast<size_t>(j) * n;
    long double s = 0, t = 0;
    for (int i = 0; i < n; ++i) {
      s += std::abs(c[i]);
      t += c[i];
    }
    const double mean = n > 0 ? static_cast<double>(t / n) : 0.0;
    double far = 0.0;
    for (int i = 0; i < n; ++i) far = std::max(far, std::abs(c[i] - mean));
    abs_sum[j] = static_cast<double>(s);
    spread[j] = far;
  }
  return Rcpp::List::create(Rcpp::Named("abs_sum") = abs_sum, Rcpp::Named("spread") = spread);
}
