// sparse-cox-inference.cpp: products of the Cox partial likelihood's exact
// negative Hessian in eta with a block of vectors, for the standard errors
// of problems too large for a dense Hessian (their solves by conjugate
// gradients need one such product per iteration and right-hand side). The
// likelihood's sums are set up once per call and shared by all columns.

#include "sparse.h"

#include <cmath>

using namespace sparse_engine;

SEXP cox_hessian_block(SEXP eta, SEXP y, SEXP weights, SEXP ties, SEXP x) {
  const R_xlen_t n = Rf_xlength(eta);
  const Vec e = read_vector(eta, n, "eta");
  if (!e.allFinite()) fail("`eta` must be finite");
  const Mat Y = read_matrix(y, "y", -1);
  if (Y.rows() != n) fail("`y` must have one row per entry of `eta`");
  const Vec v = read_vector(weights, n, "weights");
  for (R_xlen_t i = 0; i < n; ++i)
    if (!(v[i] >= 0) || !std::isfinite(v[i])) fail("`weights` must be finite and non-negative");
  const Ties t = read_ties(ties, "`ties`");
  const Mat X = read_matrix(x, "x", -1);
  if (X.rows() != n) fail("`x` must have one row per entry of `eta`");
  if (!X.allFinite()) fail("`x` must be finite");
  CoxPartial terms(Y, v, t);
  Vec grad, diag;
  terms.evaluate(e, grad, diag);
  Rcpp::NumericMatrix out(n, X.cols());
  Vec col, hx;
  for (Eigen::Index k = 0; k < X.cols(); ++k) {
    col = X.col(k);
    terms.hessian_times(col, hx);
    std::copy(hx.data(), hx.data() + n, out.begin() + k * n);
  }
  return out;
}
