# Inverse-related quantities of the sparse engine's system
# A = diag(w) + lambda L (+ a diagonal ridge): the diagonal of A^-1 and its
# other entries on the pattern of the sparse factor (the selected inverse),
# log det A, the degrees of freedom of the weighted fit, and, for systems too
# large to factorise, stochastic estimates of log det A and diag(A^-1). The
# compiled code is in src/sparse-selinv.cpp.

#' Selected inverse of the sparse engine's penalised system
#'
#' Factorises A = diag(w) + lambda L + diag(ridge) (fill-reducing ordering,
#' sparse LDL') and runs Takahashi's recurrence over the factor, which gives
#' every entry of A^-1 on the factor's pattern at about the cost of the
#' factorisation.
#'
#' @param L symmetric n x n penalty (a Matrix or matrix, coerced to dgCMatrix).
#' @param w non-negative node weights, n.
#' @param lambda one non-negative penalty weight.
#' @param ridge non-negative number, or one per node, added to the diagonal.
#' @param X n x p covariates (NULL for none) of the fit whose degrees of
#'   freedom `df` are returned.
#' @param entries TRUE to return the selected entries of A^-1 as a dgCMatrix.
#' @param estimate TRUE to return the stochastic estimates too.
#' @param exact FALSE to skip the factorisation (estimates only).
#' @param probes,lanczos_steps,seed Rademacher probes of the estimates, Lanczos
#'   steps per probe of the log-determinant, and the probes' seed.
#' @param cg_tol,cg_max_iter conjugate-gradient solves of the diagonal
#'   estimate (NULL: max(1000, 2 n) iterations).
#' @return list(diag = diag(A^-1), logdet = log det A, df = tr(hat matrix),
#'   trace_penalty = tr(A^-1 L) (the derivative of log det A in lambda),
#'   factor_nnz, seconds = c(order, factorise, invert), entries (dgCMatrix or
#'   NULL), estimate = NULL or list(logdet, logdet_se, lanczos_change, diag,
#'   diag_se, probes, lanczos_steps, cg_iterations, seconds)). The standard
#'   errors measure the probes' scatter; `lanczos_change`, the last Lanczos
#'   step's mean change of a probe's quadratic form, gauges the quadrature's
#'   truncation error, which they do not include.
#' @keywords internal
#' @noRd
sparse_selected_inverse <- function(L, w, lambda, ridge = 0, X = NULL, entries = FALSE,
                                    estimate = FALSE, exact = TRUE, probes = 30,
                                    lanczos_steps = 50, seed = 1, cg_tol = 1e-10,
                                    cg_max_iter = NULL) {
  L <- as_penalty_dgc(L)
  n <- nrow(L)
  control <- list(ridge = as.double(ridge), X = if (!is.null(X)) double_matrix(X),
                  entries = isTRUE(entries), estimate = isTRUE(estimate), exact = isTRUE(exact),
                  probes = as.double(probes), lanczos_steps = as.double(lanczos_steps),
                  seed = as.double(seed), cg_tol = as.double(cg_tol),
                  cg_max_iter = if (!is.null(cg_max_iter)) as.double(cg_max_iter))
  control <- control[!vapply(control, is.null, logical(1))]
  res <- .Call("lomvara_sparse_selinv", L, as.double(w), as.double(lambda), control,
               PACKAGE = "lomvara")
  if (!is.null(res$entries)) {
    res$entries <- methods::new("dgCMatrix", Dim = c(n, n), p = res$entries$p,
                                i = res$entries$i, x = res$entries$x)
  }
  res
}

# A numeric matrix with double storage, as the compiled routines read it.
double_matrix <- function(X) {
  X <- as.matrix(X)
  if (!is.double(X)) storage.mode(X) <- "double"
  X
}
