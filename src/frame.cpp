// frame.cpp: the registered .Call wrappers and the call frame they share.
//
// Every wrapper forwards its arguments unchanged to one entry point and runs
// it inside the same frame: Rcpp's random-number scope, a preserving handle
// for the result (declared first, so it outlives the scope), and the
// translation of every C++ exception into an R error signalled with stop().

#include "lomvara.h"

#include <R_ext/Rdynload.h>

namespace {

// Carries each .Call from R to a native entry point and back. R finds a wrapper through the
// routine table registered at load, and the wrapper hands its entry point and arguments to this
// frame. Args is deduced from both the function pointer and the arguments, so a wrong argument
// count in a wrapper fails to compile. The counts in the table are written by hand behind a cast
// that hides the signature, so a changed signature needs its row changed too.
template <typename... Args>
SEXP call_frame(SEXP (*entry)(Args...), Args... args) {
  // Opens the try block that END_RCPP closes. Unwinding destroys the locals before a handler
  // signals the R error, whose long jump would otherwise skip their destructors.
  BEGIN_RCPP
  Rcpp::RObject result;
  // Its destructor writes the generator state back to R, which can allocate and so trigger a
  // garbage collection while the result is waiting to be returned.
  Rcpp::RNGScope rng_scope;
  // Entries such as all_finite return a bare, unprotected SEXP; assigning it at once preserves it
  // before anything else allocates.
  result = entry(args...);
  return result;
  // The handlers also receive the interrupt that Rcpp::checkUserInterrupt() throws inside
  // newton_loop, so stopping a fit still frees its matrices.
  END_RCPP
}

}  // namespace

extern "C" {

// With W = I, lambda = 1, L = [1 -1; -1 1] and Y = (0, 3), the system [2 -1; -1 2] alpha = (0, 3)
// gives alpha = (1, 2).
SEXP lomvara_mivo_solver_noX(SEXP L, SEXP Y, SEXP lambda, SEXP W) {
  return call_frame(mivo_solver_noX, L, Y, lambda, W);
}

SEXP lomvara_mivo_solver_X(SEXP X, SEXP L, SEXP Y, SEXP lambda, SEXP W) {
  return call_frame(mivo_solver_X, X, L, Y, lambda, W);
}

// L is still n x n here: the entry pads it with zeros for the covariates, so 3 nodes and 2
// covariates give a 5 x 5 penalty that leaves beta unpenalised.
SEXP lomvara_mivo_solver_naive(SEXP X, SEXP L, SEXP Y, SEXP lambda, SEXP W) {
  return call_frame(mivo_solver_naive, X, L, Y, lambda, W);
}

SEXP lomvara_mivo_logistic_fit_noX(SEXP L, SEXP Y, SEXP lambda, SEXP theta_init, SEXP tol,
                                   SEXP max_iter, SEXP verbose) {
  return call_frame(mivo_logistic_fit_noX, L, Y, lambda, theta_init, tol, max_iter, verbose);
}

SEXP lomvara_mivo_logistic_fit(SEXP X, SEXP L, SEXP Y, SEXP lambda, SEXP theta_init, SEXP tol,
                               SEXP max_iter, SEXP verbose) {
  return call_frame(mivo_logistic_fit, X, L, Y, lambda, theta_init, tol, max_iter, verbose);
}

// Every parameter is a SEXP, so swapping two of them still compiles; delta has to stay between Y
// and lambda.
SEXP lomvara_mivo_cox_fit_noX(SEXP L, SEXP Y, SEXP delta, SEXP lambda, SEXP theta_init,
                              SEXP tol, SEXP max_iter, SEXP verbose) {
  return call_frame(mivo_cox_fit_noX, L, Y, delta, lambda, theta_init, tol, max_iter, verbose);
}

SEXP lomvara_mivo_cox_fit(SEXP X, SEXP L, SEXP Y, SEXP delta, SEXP lambda, SEXP theta_init,
                          SEXP tol, SEXP max_iter, SEXP verbose) {
  return call_frame(mivo_cox_fit, X, L, Y, delta, lambda, theta_init, tol, max_iter, verbose);
}

// Two events at times 1 and 2 with eta = 0 have risk sets of 2 and 1, giving -log 2 - log 1, about
// -0.693.
SEXP lomvara_cox_pll(SEXP eta, SEXP Y, SEXP delta) {
  return call_frame(cox_pll, eta, Y, delta);
}

SEXP lomvara_sparse_fit(SEXP family, SEXP X, SEXP L, SEXP y, SEXP weights, SEXP offset,
                        SEXP node, SEXP ridge, SEXP lambda, SEXP theta_init, SEXP control) {
  return call_frame(sparse_fit, family, X, L, y, weights, offset, node, ridge, lambda,
                    theta_init, control);
}

SEXP lomvara_sparse_analyse(SEXP L, SEXP max_factor_nnz, SEXP max_factor_flops) {
  return call_frame(sparse_analyse, L, max_factor_nnz, max_factor_flops);
}

SEXP lomvara_laplacian_upper(SEXP M) { return call_frame(laplacian_upper, M); }

SEXP lomvara_network_components(SEXP M) { return call_frame(network_components, M); }

SEXP lomvara_all_finite(SEXP x) { return call_frame(all_finite, x); }

// Weights only select rows: the column (1, 3) in one group with positive weights has mean 2, gram
// 1 + 1 = 2 and scale 3.
SEXP lomvara_centred_gram(SEXP X, SEXP g, SEXP w) { return call_frame(centred_gram, X, g, w); }

// With triangle TRUE each off-diagonal entry is applied to both its row and its column, so a
// matrix storing both triangles must pass FALSE.
SEXP lomvara_laplacian_times(SEXP L, SEXP a, SEXP triangle) {
  return call_frame(laplacian_times, L, a, triangle);
}

SEXP lomvara_linear_predictors(SEXP alpha, SEXP node, SEXP X, SEXP beta, SEXP offset) {
  return call_frame(linear_predictors, alpha, node, X, beta, offset);
}

// The column (1, 2, 6) has mean 3, so abs_sum is 9 and spread is 3.
SEXP lomvara_column_summaries(SEXP X) { return call_frame(column_summaries, X); }

SEXP lomvara_sparse_cox_terms(SEXP eta, SEXP y, SEXP weights, SEXP ties, SEXP x) {
  return call_frame(sparse_cox_terms, eta, y, weights, ties, x);
}

SEXP lomvara_cox_hessian_block(SEXP eta, SEXP y, SEXP weights, SEXP ties, SEXP x) {
  return call_frame(cox_hessian_block, eta, y, weights, ties, x);
}

SEXP lomvara_sparse_selinv(SEXP L, SEXP w, SEXP lambda, SEXP control) {
  return call_frame(sparse_selinv, L, w, lambda, control);
}

SEXP lomvara_sparse_inference(SEXP A, SEXP B, SEXP control) {
  return call_frame(sparse_inference, A, B, control);
}

// The returned pointer carries state between calls: sparse_factor_set must factorise before
// sparse_factor_solve can use it, and each solve uses the latest factorisation.
SEXP lomvara_sparse_factor_new(SEXP L) { return call_frame(sparse_factor_new, L); }

SEXP lomvara_sparse_factor_set(SEXP factor, SEXP lambda, SEXP d) {
  return call_frame(sparse_factor_set, factor, lambda, d);
}

SEXP lomvara_sparse_factor_solve(SEXP factor, SEXP B) {
  return call_frame(sparse_factor_solve, factor, B);
}

SEXP lomvara_sparse_factor_dlogdet(SEXP factor, SEXP dlambda, SEXP dd) {
  return call_frame(sparse_factor_dlogdet, factor, dlambda, dd);
}

// The routine table lets R check the number of arguments of every .Call;
// symbols stay resolvable by name for callers that look them up that way.
static const R_CallMethodDef call_methods[] = {
    {"lomvara_mivo_solver_noX", (DL_FUNC)&lomvara_mivo_solver_noX, 4},
    {"lomvara_mivo_solver_X", (DL_FUNC)&lomvara_mivo_solver_X, 5},
    {"lomvara_mivo_solver_naive", (DL_FUNC)&lomvara_mivo_solver_naive, 5},
    {"lomvara_mivo_logistic_fit_noX", (DL_FUNC)&lomvara_mivo_logistic_fit_noX, 7},
    {"lomvara_mivo_logistic_fit", (DL_FUNC)&lomvara_mivo_logistic_fit, 8},
    {"lomvara_mivo_cox_fit_noX", (DL_FUNC)&lomvara_mivo_cox_fit_noX, 8},
    {"lomvara_mivo_cox_fit", (DL_FUNC)&lomvara_mivo_cox_fit, 9},
    {"lomvara_cox_pll", (DL_FUNC)&lomvara_cox_pll, 3},
    {"lomvara_sparse_fit", (DL_FUNC)&lomvara_sparse_fit, 11},
    {"lomvara_sparse_analyse", (DL_FUNC)&lomvara_sparse_analyse, 3},
    {"lomvara_sparse_cox_terms", (DL_FUNC)&lomvara_sparse_cox_terms, 5},
    {"lomvara_cox_hessian_block", (DL_FUNC)&lomvara_cox_hessian_block, 5},
    {"lomvara_laplacian_upper", (DL_FUNC)&lomvara_laplacian_upper, 1},
    {"lomvara_network_components", (DL_FUNC)&lomvara_network_components, 1},
    {"lomvara_all_finite", (DL_FUNC)&lomvara_all_finite, 1},
    {"lomvara_centred_gram", (DL_FUNC)&lomvara_centred_gram, 3},
    {"lomvara_laplacian_times", (DL_FUNC)&lomvara_laplacian_times, 3},
    {"lomvara_linear_predictors", (DL_FUNC)&lomvara_linear_predictors, 5},
    {"lomvara_column_summaries", (DL_FUNC)&lomvara_column_summaries, 1},
    {"lomvara_sparse_selinv", (DL_FUNC)&lomvara_sparse_selinv, 4},
    {"lomvara_sparse_inference", (DL_FUNC)&lomvara_sparse_inference, 3},
    {"lomvara_sparse_factor_new", (DL_FUNC)&lomvara_sparse_factor_new, 1},
    {"lomvara_sparse_factor_set", (DL_FUNC)&lomvara_sparse_factor_set, 3},
    {"lomvara_sparse_factor_solve", (DL_FUNC)&lomvara_sparse_factor_solve, 2},
    {"lomvara_sparse_factor_dlogdet", (DL_FUNC)&lomvara_sparse_factor_dlogdet, 3},
    {NULL, NULL, 0}};

// R looks this function up by name when it loads the library, so the suffix must match the
// library's name and the linkage must stay C.
void R_init_lomvara(DllInfo* dll) {
  // R reads rows until the one with a NULL name, so new rows go above it.
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, TRUE);
}

}  // extern "C"
