// models.cpp: the model code (penalised least squares, logistic and Cox
// regression) and the entry points that R reaches through the call frame.

#include "lomvara.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

// ===========================================================================
// Linear-algebra messages

void linalg_warning(const std::string& msg) {
  Rcpp::Rcout << "\nwarning: " << msg << std::endl;
}

namespace {

// Prints the library's error line, then throws E with the message.
template <typename E>
[[noreturn]] void linalg_error(const std::string& msg) {
  Rcpp::Rcout << "\nerror: " << msg << std::endl;
  throw E(msg);
}

}  // namespace

void linalg_logic_error(const std::string& msg) { linalg_error<std::logic_error>(msg); }

void linalg_runtime_error(const std::string& msg) { linalg_error<std::runtime_error>(msg); }

// ===========================================================================
// Conversions

arma::mat as_dense(SEXP x) { return Rcpp::as<arma::mat>(x); }

arma::sp_mat as_sparse(SEXP x) { return arma::sp_mat(as_dense(x)); }

double as_real(SEXP x) { return Rcpp::as<double>(x); }

int as_integer(SEXP x) { return Rcpp::as<int>(x); }

bool as_logical(SEXP x) { return Rcpp::as<bool>(x); }

SEXP matrix_result(const arma::mat& x) { return Rcpp::wrap(x); }

SEXP real_result(double x) { return Rcpp::wrap(x); }

// ===========================================================================
// The dense solve behind every least-squares step

namespace {

// LU solve with refinement; false when S is exactly singular (rcond set to 0)
// or its reciprocal condition estimate is below machine precision.
bool lu_solve_refined(arma::mat& A, const arma::mat& B, arma::mat& X, double& rcond) {
  arma::blas_int n = static_cast<arma::blas_int>(A.n_rows);
  arma::blas_int nrhs = static_cast<arma::blas_int>(B.n_cols);
  arma::mat AF(A.n_rows, A.n_cols);
  arma::mat Bc(B);
  X.set_size(B.n_rows, B.n_cols);
  std::vector<arma::blas_int> ipiv(n), iwork(n);
  std::vector<double> r(n), c(n), ferr(nrhs), berr(nrhs), work(4 * static_cast<size_t>(n));
  char fact = 'N', trans = 'N', equed = 'N';
  arma::blas_int info = 0;
  rcond = 0.0;
  arma::lapack::gesvx(&fact, &trans, &n, &nrhs, A.memptr(), &n, AF.memptr(), &n, ipiv.data(),
                      &equed, r.data(), c.data(), Bc.memptr(), &n, X.memptr(), &n, &rcond,
                      ferr.data(), berr.data(), work.data(), iwork.data(), &info);
  if (info < 0) linalg_logic_error("spsolve(): invalid argument to the LAPACK solver");
  if (info > 0 && info <= n) {
    rcond = 0.0;
    return false;
  }
  return info == 0;  // info == n + 1: rcond below machine precision
}

}  // namespace

arma::mat spsolve_lapack(const arma::sp_mat& S, const arma::mat& B) {
  arma::mat A;
  bool have_dense = false;
  try {
    arma::mat tmp(S);
    A.steal_mem(tmp);
    have_dense = true;
  } catch (std::bad_alloc&) {
    linalg_warning("spsolve(): not enough memory to use LAPACK based solver");
  }

  arma::mat X;
  double rcond = 0.0;
  bool solved = false;
  if (have_dense) {
    if (A.n_rows != A.n_cols) linalg_logic_error("spsolve(): matrix A must be square sized");
    if (A.n_rows != B.n_rows)
      linalg_logic_error("solve(): number of rows in given matrices must be the same");
    if (A.is_empty() || B.is_empty()) return arma::zeros<arma::mat>(A.n_rows, B.n_cols);
    solved = lu_solve_refined(A, B, X, rcond);
  }
  if (!solved) {
    if (rcond > 0) {
      std::ostringstream msg;
      msg << "spsolve(): system seems singular (rcond: " << rcond << ")";
      linalg_warning(msg.str());
    } else {
      linalg_warning("spsolve(): system seems singular");
    }
    linalg_runtime_error("spsolve(): solution not found");
  }
  return X;
}

arma::sp_mat embed_penalty(const arma::mat& Ln, arma::uword n, arma::uword size) {
  // The block copy below refuses n = 0 and a penalty that is not n x n. Both
  // are known before the size x size zero matrix is allocated, and that matrix
  // can be gigabytes for a cheap argument (a 0 x 30000 X), so refuse them
  // first, with the same messages. A size whose square does not fit the
  // library's element count keeps its own error from the allocation.
  const bool fits = double(size) * double(size) <= double(ARMA_MAX_UWORD);
  if (fits) {
    if (n == 0 || n > size)  // a bounds error, as the block copy itself would raise
      linalg_error<std::out_of_range>("Mat::submat(): indices out of bounds or incorrectly used");
    if (Ln.n_rows != n || Ln.n_cols != n) {
      std::ostringstream msg;
      msg << "copy into submatrix: incompatible matrix dimensions: " << n << 'x' << n << " and "
          << Ln.n_rows << 'x' << Ln.n_cols;
      linalg_logic_error(msg.str());
    }
  }
  arma::mat E(size, size, arma::fill::zeros);
  E.submat(0, 0, n - 1, n - 1) = Ln;  // n = 0 wraps round and is refused
  return arma::sp_mat(E);
}

arma::mat risk_set_matrix(const arma::mat& Y, arma::uword m) {
  std::vector<double> t(m);
  for (arma::uword i = 0; i < m; ++i) t[i] = Y(i, 0);
  arma::mat R(m, m, arma::fill::zeros);
  for (arma::uword i = 0; i < m; ++i)
    for (arma::uword j = 0; j < m; ++j)
      if (t[i] >= t[j]) R.at(j, i) = 1.0;
  return R;
}

// ===========================================================================
// Penalised least squares

arma::mat MIVO_LS_noX(arma::sp_mat L, arma::mat Y, double lambda, arma::sp_mat W) {
  const arma::mat rhs = W * Y;
  const arma::sp_mat S = W + lambda * L;
  return spsolve_lapack(S, rhs);
}

arma::mat MIVO_LS_X(arma::mat X, arma::sp_mat L, arma::mat Y, double lambda, arma::sp_mat W) {
  const arma::uword n = X.n_rows;
  // An n x n identity past the library's element count fails here, first.
  if (double(n) * double(n) > double(ARMA_MAX_UWORD)) arma::mat too_large(n, n);
  const arma::sp_mat S = W + lambda * L;
  // A system that is not n x n fails in the solve whatever the right-hand
  // side holds; fail it without building the dense n x n identity, which can
  // be gigabytes for a cheap argument (an X of 40000 rows and no columns).
  if (S.n_rows != S.n_cols || S.n_rows != n) spsolve_lapack(S, arma::mat(n, 0));
  const arma::mat I_n = arma::eye<arma::mat>(n, n);
  const arma::mat M = spsolve_lapack(S, I_n);
  // Eliminating alpha from the weighted normal equations leaves
  // X' (I - W M) W X beta = X' (I - W M) W Y.
  const arma::mat A = X.t() * (I_n - W * M);
  const arma::mat r = A * (W * Y);
  const arma::mat H = (A * W) * X;
  // With no covariates there is nothing to solve for (and nothing to warn about).
  const arma::mat beta = X.n_cols == 0 ? arma::mat(0, Y.n_cols) : arma::mat(arma::solve(H, r));
  const arma::mat alpha = (M * W) * (Y - X * beta);
  return arma::join_cols(alpha, beta);
}

arma::mat MIVO_LS_Naive(arma::mat X, arma::sp_mat L, arma::mat Y, double lambda, arma::sp_mat W) {
  const arma::uword n = X.n_rows;
  const arma::sp_mat D = arma::join_rows(arma::speye<arma::sp_mat>(n, n), arma::sp_mat(X));
  const arma::sp_mat Dt = D.t();
  const arma::sp_mat H = (Dt * W) * D + lambda * L;
  // W * Y first, as a sparse product, so that an observation of weight zero
  // leaves the right-hand side even when its working response is not finite.
  const arma::mat b = Dt * (W * Y);
  return spsolve_lapack(H, b);
}

// ===========================================================================
// The Newton loop on dense coefficients

void check_max_iter(int max_iter) {
  if (max_iter == NA_INTEGER || max_iter < 1) {
    std::ostringstream msg;
    msg << "`max_iter` must be at least 1, not ";
    if (max_iter == NA_INTEGER) msg << "NA"; else msg << max_iter;
    throw std::invalid_argument(msg.str());
  }
}

namespace {

// Runs the shared loop on a dense coefficient column; the fits pass the
// working terms, the least-squares step given those terms, the printed value
// and their extra stop test.
template <typename Terms, typename Step, typename Value, typename Stop>
arma::mat newton_iterations(arma::mat theta, double tol, int max_iter, bool verbose,
                            const char* line_start, const char* line_middle,
                            Terms terms, Step step, Value value, Stop extra_stop) {
  newton_loop(
      theta, tol, max_iter, verbose, line_start, line_middle, terms,
      [&](const arma::mat&) { return arma::mat(step()); },
      [](const arma::mat& now, const arma::mat& before) {
        return std::make_pair(double(arma::norm(now - before, 2)), double(arma::norm(before, 2)));
      },
      value, extra_stop);
  return theta;
}

bool never_stop() { return false; }

}  // namespace

// ===========================================================================
// Penalised logistic regression

arma::mat logit_p(arma::mat eta) {
  const arma::mat E = arma::exp(eta);
  const arma::mat ones(eta.n_rows, 1, arma::fill::ones);
  arma::mat p = E / (E + ones);
  for (arma::uword i = 0; i < p.n_elem; ++i)
    if (std::isinf(E[i])) p[i] = 1.0;  // exp overflowed: the probability is 1
  return p;
}

double loglike_bernoulli(arma::mat Y, arma::mat p) {
  const arma::uword m = Y.n_rows;
  if (m < 1) return 0.0;
  double sum = 0.0;
  for (arma::uword i = 0; i < m; ++i) {
    const double x = p(i, 0);
    if (x < 1e-8) p(i, 0) = 1e-8;
    else if (x > 0.99999999) p(i, 0) = 0.99999999;
    sum += Y(i, 0) * std::log(p(i, 0)) + (1 - Y(i, 0)) * std::log(1 - p(i, 0));
  }
  return sum;
}

namespace {

// Probabilities, weights and working response of the Bernoulli model at eta.
void bernoulli_terms(const arma::mat& Y, const arma::mat& eta, arma::mat& p, arma::mat& z,
                     arma::sp_mat& Ws) {
  p = logit_p(eta);
  const arma::mat r = Y - p;
  const arma::mat W = (1 - p) % p;
  z = eta + r / W;
  Ws.diag() = W;
}

bool probability_guard(const arma::mat& p) {
  return p.max() > 0.99999999 || p.min() < 1e-8;
}

// The logistic fit on the design D; step solves one weighted least-squares
// problem given the working response z and weights Ws.
template <typename Step>
arma::mat logistic_newton(const arma::mat& D, const arma::mat& Y, const arma::mat& theta_init,
                          double tol, int max_iter, bool verbose, Step least_squares) {
  const arma::uword n = D.n_rows;
  arma::mat eta, p, z;
  arma::sp_mat Ws(n, n);
  return newton_iterations(
      theta_init, tol, max_iter, verbose, "Finish iteration ", " with loglikelihood ",
      [&](const arma::mat& theta) {
        eta = D * theta;
        bernoulli_terms(Y, eta, p, z, Ws);
      },
      [&]() { return least_squares(z, Ws); },
      [&]() { return loglike_bernoulli(Y, p); },
      [&]() { return probability_guard(p); });
}

}  // namespace

arma::mat MIVO_Logit_noX(arma::sp_mat L, arma::mat Y, double lambda, arma::mat theta_init,
                         double tol, int max_iter, bool verbose) {
  const arma::uword n = Y.n_rows;
  const arma::mat I = arma::eye<arma::mat>(n, n);
  return logistic_newton(I, Y, theta_init, tol, max_iter, verbose,
                         [&](const arma::mat& z, const arma::sp_mat& Ws) {
                           return MIVO_LS_noX(L, z, lambda, Ws);
                         });
}

arma::mat MIVO_Logit_X(arma::mat X, arma::sp_mat L, arma::mat Y, double lambda,
                       arma::mat theta_init, double tol, int max_iter, bool verbose) {
  const arma::uword n = X.n_rows;
  const arma::mat D = arma::join_rows(arma::eye<arma::mat>(n, n), X);
  return logistic_newton(D, Y, theta_init, tol, max_iter, verbose,
                         [&](const arma::mat& z, const arma::sp_mat& Ws) {
                           return MIVO_LS_Naive(X, L, z, lambda, Ws);
                         });
}

// ===========================================================================
// Penalised Cox regression

double cox_partialloglike(arma::mat delta, arma::mat eta, arma::mat R) {
  const arma::uword n = eta.n_rows;
  const arma::mat E = arma::exp(eta);
  if (n < 1) return 0.0;
  double pll = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    if (delta(i, 0) == 1.0) {
      const arma::mat S = R.row(i) * E;
      pll += eta(i, 0) - std::log(S(0, 0));
    }
  }
  return pll;
}

double Cox_Partial(arma::mat eta, arma::mat Y, arma::mat delta) {
  const arma::mat R = risk_set_matrix(Y, Y.n_rows);
  return cox_partialloglike(delta, eta, R);
}

namespace {

// Integer part equal to 1, that is a value in [1, 2); false for NaN.
inline bool counts_as_one(double x) { return x >= 1.0 && x < 2.0; }

}  // namespace

void cox_newton_terms_calculation(arma::mat& grad, arma::mat& hess_diag, arma::mat& z,
                                  arma::mat delta, arma::mat eta, arma::mat R) {
  const arma::uword n = eta.n_rows;
  const arma::mat E = arma::exp(eta);
  if (n < 1) return;
  // Risk-set sums depend on the event alone: each is computed once, when the
  // event is first met, which keeps the cost at O(n^2).
  std::vector<double> S(n);
  std::vector<char> have_S(n, 0);
  for (arma::uword i = 0; i < n; ++i) {
    double g = delta(i, 0);
    double h = 0.0;
    for (arma::uword j = 0; j < n; ++j) {
      if (!counts_as_one(R(j, i)) || !counts_as_one(delta(j, 0))) continue;
      if (!have_S[j]) {
        const arma::mat Sj = R.row(j) * E;
        S[j] = Sj(0, 0);
        have_S[j] = 1;
      }
      const double ei = E(i, 0);
      g -= ei / (S[j] + 1e-8);
      h += (S[j] - ei) * ei / (S[j] * S[j] + 1e-8);
    }
    grad(i, 0) = g;
    hess_diag(i, 0) = h;
    z(i, 0) = grad(i, 0) / (h + 1e-8) + eta(i, 0);
  }
}

namespace {

// The Cox fit on the design D (the identity without covariates); step solves
// one weighted least-squares problem given the working response z and W.
template <typename Design, typename Step>
arma::mat cox_newton(Design linear_predictor, arma::uword n, const arma::mat& Y,
                     const arma::mat& delta, const arma::mat& theta_init, double tol,
                     int max_iter, bool verbose, Step least_squares) {
  const arma::mat R = risk_set_matrix(Y, n);
  arma::mat grad(n, 1), hess_diag(n, 1, arma::fill::zeros), z(n, 1), eta;
  arma::sp_mat W(n, n);
  return newton_iterations(
      theta_init, tol, max_iter, verbose, "Begin iteration ", " with partial loglikelihood ",
      [&](const arma::mat& theta) {
        eta = linear_predictor(theta);
        cox_newton_terms_calculation(grad, hess_diag, z, delta, eta, R);
        W.diag() = hess_diag;
      },
      [&]() { return least_squares(z, W); },
      [&]() { return cox_partialloglike(delta, eta, R); },
      never_stop);
}

}  // namespace

arma::mat MIVO_Cox_noX(arma::sp_mat L, arma::mat Y, arma::mat delta, double lambda,
                       arma::mat theta_init, double tol, int max_iter, bool verbose) {
  return cox_newton([](const arma::mat& theta) { return theta; }, Y.n_rows, Y, delta,
                    theta_init, tol, max_iter, verbose,
                    [&](const arma::mat& z, const arma::sp_mat& W) {
                      return MIVO_LS_noX(L, z, lambda, W);
                    });
}

arma::mat MIVO_Cox_X(arma::mat X, arma::sp_mat L, arma::mat Y, arma::mat delta, double lambda,
                     arma::mat theta_init, double tol, int max_iter, bool verbose) {
  const arma::uword n = X.n_rows;
  const arma::mat D = arma::join_rows(arma::eye<arma::mat>(n, n), X);
  return cox_newton([&](const arma::mat& theta) { return arma::mat(D * theta); }, n, Y, delta,
                    theta_init, tol, max_iter, verbose,
                    [&](const arma::mat& z, const arma::sp_mat& W) {
                      return MIVO_LS_Naive(X, L, z, lambda, W);
                    });
}

// ===========================================================================
// Entry points. Each converts its arguments one at a time, in a fixed order,
// so that the first bad argument decides the error.

namespace {

// The controls of a Newton fit, converted in the order every Newton entry
// point uses: lambda, tol, verbose, max_iter, theta_init.
struct newton_controls {
  double lambda;
  double tol;
  bool verbose;
  int max_iter;
  arma::mat theta_init;
};

newton_controls as_newton_controls(SEXP lambda, SEXP tol, SEXP verbose, SEXP max_iter,
                                   SEXP theta_init) {
  newton_controls c;
  c.lambda = as_real(lambda);
  c.tol = as_real(tol);
  c.verbose = as_logical(verbose);
  c.max_iter = as_integer(max_iter);
  c.theta_init = as_dense(theta_init);
  return c;
}

// The n x n network penalty embedded for the stacked coefficients of X's fit.
arma::sp_mat penalty_for(const arma::mat& X, SEXP L) {
  return embed_penalty(as_dense(L), X.n_rows, X.n_rows + X.n_cols);
}

}  // namespace

SEXP mivo_solver_noX(SEXP L, SEXP Y, SEXP lambda, SEXP W) {
  const arma::sp_mat L_ = as_sparse(L);
  const arma::mat Y_ = as_dense(Y);
  const arma::sp_mat W_ = as_sparse(W);
  const double lambda_ = as_real(lambda);
  return matrix_result(MIVO_LS_noX(L_, Y_, lambda_, W_));
}

SEXP mivo_solver_X(SEXP X, SEXP L, SEXP Y, SEXP lambda, SEXP W) {
  const arma::mat X_ = as_dense(X);
  const arma::sp_mat L_ = as_sparse(L);
  const arma::mat Y_ = as_dense(Y);
  const arma::sp_mat W_ = as_sparse(W);
  const double lambda_ = as_real(lambda);
  return matrix_result(MIVO_LS_X(X_, L_, Y_, lambda_, W_));
}

SEXP mivo_solver_naive(SEXP X, SEXP L, SEXP Y, SEXP lambda, SEXP W) {
  const arma::mat X_ = as_dense(X);
  const arma::sp_mat L_ = penalty_for(X_, L);
  const arma::mat Y_ = as_dense(Y);
  const arma::sp_mat W_ = as_sparse(W);
  const double lambda_ = as_real(lambda);
  return matrix_result(MIVO_LS_Naive(X_, L_, Y_, lambda_, W_));
}

SEXP mivo_logistic_fit_noX(SEXP L, SEXP Y, SEXP lambda, SEXP theta_init, SEXP tol,
                           SEXP max_iter, SEXP verbose) {
  const arma::sp_mat L_ = as_sparse(L);
  const arma::mat Y_ = as_dense(Y);
  const newton_controls c = as_newton_controls(lambda, tol, verbose, max_iter, theta_init);
  return matrix_result(
      MIVO_Logit_noX(L_, Y_, c.lambda, c.theta_init, c.tol, c.max_iter, c.verbose));
}

SEXP mivo_logistic_fit(SEXP X, SEXP L, SEXP Y, SEXP lambda, SEXP theta_init, SEXP tol,
                       SEXP max_iter, SEXP verbose) {
  const arma::mat X_ = as_dense(X);
  const arma::sp_mat L_ = penalty_for(X_, L);
  const arma::mat Y_ = as_dense(Y);
  const newton_controls c = as_newton_controls(lambda, tol, verbose, max_iter, theta_init);
  return matrix_result(
      MIVO_Logit_X(X_, L_, Y_, c.lambda, c.theta_init, c.tol, c.max_iter, c.verbose));
}

SEXP mivo_cox_fit_noX(SEXP L, SEXP Y, SEXP delta, SEXP lambda, SEXP theta_init, SEXP tol,
                      SEXP max_iter, SEXP verbose) {
  const arma::mat Ld = as_dense(L);
  const arma::sp_mat L_ = embed_penalty(Ld, Ld.n_rows, Ld.n_rows);
  const arma::mat Y_ = as_dense(Y);
  const arma::mat delta_ = as_dense(delta);
  const newton_controls c = as_newton_controls(lambda, tol, verbose, max_iter, theta_init);
  return matrix_result(
      MIVO_Cox_noX(L_, Y_, delta_, c.lambda, c.theta_init, c.tol, c.max_iter, c.verbose));
}

SEXP mivo_cox_fit(SEXP X, SEXP L, SEXP Y, SEXP delta, SEXP lambda, SEXP theta_init, SEXP tol,
                  SEXP max_iter, SEXP verbose) {
  const arma::mat X_ = as_dense(X);
  const arma::sp_mat L_ = penalty_for(X_, L);
  const arma::mat Y_ = as_dense(Y);
  const arma::mat delta_ = as_dense(delta);
  const newton_controls c = as_newton_controls(lambda, tol, verbose, max_iter, theta_init);
  return matrix_result(
      MIVO_Cox_X(X_, L_, Y_, delta_, c.lambda, c.theta_init, c.tol, c.max_iter, c.verbose));
}

SEXP cox_pll(SEXP eta, SEXP Y, SEXP delta) {
  const arma::mat eta_ = as_dense(eta);
  const arma::mat Y_ = as_dense(Y);
  const arma::mat delta_ = as_dense(delta);
  return real_result(Cox_Partial(eta_, Y_, delta_));
}
