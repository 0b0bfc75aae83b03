// lomvara.h: every native declaration of the package, and the one place where
// the linear-algebra library is configured.
//
// Shapes: n nodes (observations), p covariates, k response columns.
// Coefficients of the fits with covariates are stacked as alpha (n rows, one
// per node, in the row order of X) over beta (p rows, one per column of X).
// Event indicators of the Cox fits are coded 1 = event, anything else censored.

#ifndef LOMVARA_H
#define LOMVARA_H

// Armadillo configuration, before its first inclusion: 32-bit sizes, no
// SuperLU, warnings and errors both on the R console (Rcout), and an
// "error: ..." line printed before every exception the library raises.
#define ARMA_32BIT_WORD 1
#define ARMA_DONT_USE_SUPERLU 1
#define ARMA_PRINT_EXCEPTIONS 1
#define ARMA_COUT_STREAM Rcpp::Rcout
#define ARMA_CERR_STREAM Rcpp::Rcout
// The only threads are the sparse engine's own, under its `threads` control:
// in a build with OpenMP, Armadillo's elementwise functions and Eigen's
// products would otherwise start as many as OpenMP allows, and Eigen's
// blockings of a product depend on their number.
#define ARMA_DONT_USE_OPENMP 1
#define EIGEN_DONT_PARALLELIZE 1

#include <RcppArmadillo.h>

#include <string>
#include <utility>

// ---------------------------------------------------------------------------
// Messages in the linear-algebra library's console format.
// A warning prints "\nwarning: <msg>\n"; an error prints "\nerror: <msg>\n"
// and then throws (std::logic_error for invalid use, std::runtime_error for
// a solve that found no solution).
void linalg_warning(const std::string& msg);
[[noreturn]] void linalg_logic_error(const std::string& msg);
[[noreturn]] void linalg_runtime_error(const std::string& msg);

// ---------------------------------------------------------------------------
// Conversions between R objects and native values. Every conversion copies.
arma::mat as_dense(SEXP x);      // R matrix -> dense matrix
arma::sp_mat as_sparse(SEXP x);  // R (dense) matrix -> sparse, non-zeros kept
double as_real(SEXP x);          // length-one vector -> double
int as_integer(SEXP x);          // length-one vector -> int (NA kept as NA)
bool as_logical(SEXP x);         // length-one vector -> bool (NA is true)
SEXP matrix_result(const arma::mat& x);  // new R double matrix
SEXP real_result(double x);              // new R double vector of length 1

// ---------------------------------------------------------------------------
// Shared numerical building blocks.

// Solves S * X = B for dense X after converting S to a dense matrix: LU with
// partial pivoting, iterative refinement and a reciprocal condition estimate
// (LAPACK dgesvx, no equilibration). An exactly singular S, or one whose
// condition estimate is below machine precision, prints a warning and throws
// std::runtime_error("spsolve(): solution not found").
arma::mat spsolve_lapack(const arma::sp_mat& S, const arma::mat& B);

// Copies the dense n x n penalty Ln into the top-left block of a size x size
// zero matrix and returns it sparse, so that coefficients past row n are not
// penalised. Fails when n is 0 or when Ln is not n x n.
arma::sp_mat embed_penalty(const arma::mat& Ln, arma::uword n, arma::uword size);

// Risk-set matrix of the first m observed times in column 0 of Y:
// R(j, i) = 1 when Y(i) >= Y(j) (false for NaN), 0 otherwise; m x m.
arma::mat risk_set_matrix(const arma::mat& Y, arma::uword m);

// The Newton loop of every iterative fit, dense or sparse engine alike.
// Theta is the coefficient type; the callables state what differs between
// the fits:
//   terms(theta)      linear predictor, working weights and response at theta
//   step(theta)       the next iterate: one penalised least-squares solve
//   change(new, old)  the pair (||new - old||, ||old||)
//   value()           the (partial) log-likelihood shown on the progress line
//   extra_stop()      a stop test of the fit's own, after the progress line
// The loop stops at the cap (printing the cap line when verbose), on the
// extra test, or when the relative change drops below tol. It checks for a
// user interrupt once per iteration and returns the number of steps taken.
void check_max_iter(int max_iter);  // at least 1; NA is refused

// The relative change that the loop compares with tol, of a change() pair.
inline double relative_change(const std::pair<double, double>& ds) {
  return ds.first / (1e-8 + ds.second);
}

template <typename Theta, typename Terms, typename Step, typename Change, typename Value,
          typename Stop>
int newton_loop(Theta& theta, double tol, int max_iter, bool verbose, const char* line_start,
                const char* line_middle, Terms terms, Step step, Change change, Value value,
                Stop extra_stop) {
  check_max_iter(max_iter);
  terms(theta);
  int k = 0;
  for (;;) {
    Rcpp::checkUserInterrupt();
    Theta theta_new = step(theta);
    const std::pair<double, double> ds = change(theta_new, theta);
    theta = std::move(theta_new);
    terms(theta);
    ++k;
    if (k == max_iter) {
      if (verbose) Rcpp::Rcout << "Maximum iteraction reached before converge!" << std::endl;
      break;
    }
    if (verbose) Rcpp::Rcout << line_start << k << line_middle << value() << std::endl;
    if (extra_stop()) break;
    if (relative_change(ds) < tol) break;
  }
  return k;
}

// ---------------------------------------------------------------------------
// Penalised least squares.

// (W + lambda L) alpha = W Y.  L, W: n x n; Y: n x k. Returns alpha, n x k.
arma::mat MIVO_LS_noX(arma::sp_mat L, arma::mat Y, double lambda, arma::sp_mat W);

// Weighted fit with covariates by eliminating the intercepts.
// X: n x p; L, W: n x n; Y: n x k. Returns [alpha; beta], (n + p) x k.
arma::mat MIVO_LS_X(arma::mat X, arma::sp_mat L, arma::mat Y, double lambda, arma::sp_mat W);

// Joint system (D' W D + lambda L) theta = D' W Y with D = [I_n | X].
// X: n x p; L: (n + p) x (n + p); W: n x n; Y: n x k. Returns (n + p) x k.
arma::mat MIVO_LS_Naive(arma::mat X, arma::sp_mat L, arma::mat Y, double lambda, arma::sp_mat W);

// ---------------------------------------------------------------------------
// Penalised logistic regression (outcomes 0/1 in column 0 of Y).

// p = exp(eta) / (exp(eta) + 1), and 1 where exp(eta) overflows. eta: n x 1.
arma::mat logit_p(arma::mat eta);

// Bernoulli log-likelihood of Y(, 0) under p(, 0), p clipped to [1e-8, 1 - 1e-8].
double loglike_bernoulli(arma::mat Y, arma::mat p);

// Newton (IRLS) fit of per-node intercepts. L: n x n; Y, theta_init: n x 1.
arma::mat MIVO_Logit_noX(arma::sp_mat L, arma::mat Y, double lambda, arma::mat theta_init,
                         double tol, int max_iter, bool verbose);

// Newton (IRLS) fit with covariates. X: n x p; L: (n + p) x (n + p) embedded;
// Y: n x 1; theta_init: (n + p) x 1.
arma::mat MIVO_Logit_X(arma::mat X, arma::sp_mat L, arma::mat Y, double lambda,
                       arma::mat theta_init, double tol, int max_iter, bool verbose);

// ---------------------------------------------------------------------------
// Penalised Cox regression (Breslow ties; times in Y(, 0), events in delta(, 0)).

// Log partial likelihood given the risk-set matrix R (n x n) and eta (n x 1).
double cox_partialloglike(arma::mat delta, arma::mat eta, arma::mat R);

// Log partial likelihood given the times: builds R from Y, then the kernel.
double Cox_Partial(arma::mat eta, arma::mat Y, arma::mat delta);

// Gradient, diagonal of the negative Hessian and working response of the log
// partial likelihood at eta (n x 1). Writes rows 0..n-1 of column 0 of the
// three outputs, which the caller sizes to at least n x 1.
void cox_newton_terms_calculation(arma::mat& grad, arma::mat& hess_diag, arma::mat& z,
                                  arma::mat delta, arma::mat eta, arma::mat R);

// Newton fit with diagonal Hessian of per-node log relative hazards.
// L: n x n; Y, delta, theta_init: n x 1.
arma::mat MIVO_Cox_noX(arma::sp_mat L, arma::mat Y, arma::mat delta, double lambda,
                       arma::mat theta_init, double tol, int max_iter, bool verbose);

// Newton fit with diagonal Hessian and covariates. X: n x p; L embedded
// (n + p) x (n + p); Y: at least n rows; delta: n x 1; theta_init: (n + p) x 1.
arma::mat MIVO_Cox_X(arma::mat X, arma::sp_mat L, arma::mat Y, arma::mat delta, double lambda,
                     arma::mat theta_init, double tol, int max_iter, bool verbose);

// ---------------------------------------------------------------------------
// Entry points: convert the R arguments, call one solver, wrap the result.
SEXP mivo_solver_noX(SEXP L, SEXP Y, SEXP lambda, SEXP W);
SEXP mivo_solver_X(SEXP X, SEXP L, SEXP Y, SEXP lambda, SEXP W);
SEXP mivo_solver_naive(SEXP X, SEXP L, SEXP Y, SEXP lambda, SEXP W);
SEXP mivo_logistic_fit_noX(SEXP L, SEXP Y, SEXP lambda, SEXP theta_init, SEXP tol,
                           SEXP max_iter, SEXP verbose);
SEXP mivo_logistic_fit(SEXP X, SEXP L, SEXP Y, SEXP lambda, SEXP theta_init, SEXP tol,
                       SEXP max_iter, SEXP verbose);
SEXP mivo_cox_fit_noX(SEXP L, SEXP Y, SEXP delta, SEXP lambda, SEXP theta_init, SEXP tol,
                      SEXP max_iter, SEXP verbose);
SEXP mivo_cox_fit(SEXP X, SEXP L, SEXP Y, SEXP delta, SEXP lambda, SEXP theta_init, SEXP tol,
                  SEXP max_iter, SEXP verbose);
SEXP cox_pll(SEXP eta, SEXP Y, SEXP delta);

// ---------------------------------------------------------------------------
// Sparse engine (sparse-*.cpp): fits on a sparse penalty, for large networks,
// with any number of observations per node. The penalty L is a symmetric
// dgCMatrix over m nodes; observation i belongs to node node[i] (1-based).

// Throws std::invalid_argument(bad) unless the slots of L are those of a
// valid dgCMatrix (Dim, p, i, x of the right types, lengths and order), so
// that reading it as compressed columns stays in bounds.
void check_dgc_slots(SEXP L, const char* bad);

// Fits of one family ("gaussian", "binomial", "poisson", "cox") along the
// decreasing lambda values, each warm-started from the previous good fit;
// Cox fits take truncated Newton steps on the exact Hessian, the others
// reweighted least-squares steps. X: nobs x p (p may be 0); y: nobs x k
// double matrix (k = 1; cox: (time, status), (start, stop, status) or
// (start, stop, status, stratum), start -Inf for none); weights, offset:
// nobs; node: integer nobs; ridge: m, added to the system as it is (not
// multiplied by lambda); theta_init: m + p or NULL; control: list(tol,
// max_iter, verbose, solver, cg_tol, cg_max_iter, max_factor_nnz,
// max_factor_flops, df, df_exact_max, df_probes, df_seed, ties), every field
// required. Returns list(alpha m x K, beta p x K, iterations, status (0
// converged; 1 not converged: the iteration cap, or no step that raises the
// penalised likelihood; 2 failed; 3 monotone likelihood: an estimate running
// off, or a fitted probability past 1e-8 or 1 - 1e-8), message, loglik, df,
// solver, factor_nnz, cg_iterations); a failed lambda has NA coefficients and
// its message.
SEXP sparse_fit(SEXP family, SEXP X, SEXP L, SEXP y, SEXP weights, SEXP offset, SEXP node,
                SEXP ridge, SEXP lambda, SEXP theta_init, SEXP control);

// Symbolic analysis of lambda L + diag(d): predicted factor size and work,
// and the solver that "auto" picks under the two limits.
SEXP sparse_analyse(SEXP L, SEXP max_factor_nnz, SEXP max_factor_flops);

// Network checks (sparse-arguments.cpp): the upper triangle of the Laplacian
// that a dgCMatrix is (NULL when it is not plainly one), and the connected
// components of a network's sparse matrix.
SEXP laplacian_upper(SEXP M);
SEXP network_components(SEXP M);

// Single passes for the interface's checks and diagnostics
// (interface-helpers.cpp): whether a vector is all finite, the Gram matrix
// of covariates less their group means over the rows of positive weight
// (list(gram, scale)), and a Laplacian (dgCMatrix, or one triangle of a
// dsCMatrix when `triangle`) times a vector.
SEXP all_finite(SEXP x);
SEXP centred_gram(SEXP X, SEXP g, SEXP w);
SEXP laplacian_times(SEXP L, SEXP a, SEXP triangle);
// The observations' linear predictors alpha[node, ] + X beta + offset, and
// per column of X the sum of absolute values and the largest distance from
// the mean (list(abs_sum, spread)).
SEXP linear_predictors(SEXP alpha, SEXP node, SEXP X, SEXP beta, SEXP offset);
SEXP column_summaries(SEXP X);

// Cox gradient, Hessian diagonal, working response and log partial
// likelihood at eta, and the product of the (negative) Hessian with x unless
// x is NULL, in O(n log n). y: n x 2 (time, status), 3 (start, stop, status)
// or 4 (and stratum); weights: n; ties: "breslow" or "efron".
SEXP sparse_cox_terms(SEXP eta, SEXP y, SEXP weights, SEXP ties, SEXP x);

// The product of the Cox negative Hessian in eta (as sparse_cox_terms) with
// every column of the double matrix x (n rows): an n x ncol(x) matrix
// (sparse-cox-inference.cpp).
SEXP cox_hessian_block(SEXP eta, SEXP y, SEXP weights, SEXP ties, SEXP x);

// Selected inverse of A = diag(w) + lambda L (+ control$ridge) for a
// symmetric dgCMatrix L (sparse-selinv.cpp): list(diag = diag(A^-1) in node
// order, logdet = log det A, df = degrees of freedom of the weighted fit with
// covariates control$X, trace_penalty = tr(A^-1 L), factor_nnz, seconds);
// with control$entries the selected entries (p, i, x of A^-1 on the factor's
// pattern, node order); with control$estimate the stochastic estimates of
// log det A and diag(A^-1) with their standard errors (control: probes,
// lanczos_steps, seed, cg_tol, cg_max_iter; exact = FALSE skips the
// factorisation).
SEXP sparse_selinv(SEXP L, SEXP w, SEXP lambda, SEXP control);

// For a symmetric dgCMatrix A with a positive diagonal (sparse-inference.cpp):
// with control$probes > 0 a stochastic Lanczos quadrature estimate of
// log det A (logdet, logdet_se, lanczos_change; control: lanczos_steps, seed),
// and unless B is NULL the Jacobi-preconditioned conjugate-gradient solution
// x of A x = B (a double matrix; control: cg_tol, cg_max_iter), with
// control$diag_probes > 0 the probe estimate of diag(A^-1) (diag, diag_se;
// probes of control$seed), and the total cg_iterations.
SEXP sparse_inference(SEXP A, SEXP B, SEXP control);

// A sparse LDL' factor of A = lambda L + diag(d) kept across calls
// (sparse-factor.cpp): sparse_factor_new() analyses the pattern of the
// penalty L (a dgCMatrix or dsCMatrix) once and returns an external pointer;
// sparse_factor_set() factorises A at lambda and d (m non-negative values)
// and returns log det A, or fails when A is singular or not positive
// definite; sparse_factor_solve() returns A^-1 B for a double matrix B of m
// rows, with the latest factorisation; sparse_factor_dlogdet() returns
// tr(A^-1 (dlambda L + diag(dd))) for the latest A (NA where it is not
// factorised), the derivative of log det A along that change.
SEXP sparse_factor_new(SEXP L);
SEXP sparse_factor_set(SEXP factor, SEXP lambda, SEXP d);
SEXP sparse_factor_solve(SEXP factor, SEXP B);
SEXP sparse_factor_dlogdet(SEXP factor, SEXP dlambda, SEXP dd);

#endif
