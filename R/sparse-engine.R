# The sparse engine: penalised fits whose system lambda L + diag(weights +
# ridge) stays sparse, for networks of up to millions of nodes, with any
# number of observations per node. The compiled code lives in
# src/sparse-*.cpp and checks every argument; these functions only set the
# storage modes and call it. The arguments are checked for users by the
# interface above.

# The penalty as the compiled fits read it: a symmetric sparse matrix as it
# is stored (one triangle, which they complete themselves), anything else as
# a dgCMatrix.
as_penalty_sparse <- function(L) {
  if (methods::is(L, "dsCMatrix")) return(methods::as(L, "dsCMatrix", strict = TRUE))
  as_penalty_dgc(L)
}

# Any square Matrix or base matrix -> dgCMatrix.
as_penalty_dgc <- function(L) {
  if (!methods::is(L, "Matrix")) L <- Matrix::Matrix(as.matrix(L), sparse = TRUE)
  L <- methods::as(methods::as(methods::as(L, "CsparseMatrix"), "generalMatrix"), "dMatrix")
  if (!methods::is(L, "dgCMatrix")) stop("the penalty cannot be turned into a dgCMatrix", call. = FALSE)
  L
}

#' Sparse-engine fits along a decreasing lambda path
#'
#' One symbolic analysis of the penalty serves every lambda, and each fit
#' starts from the previous good fit (in its Newton iterations and as the
#' first guess of the conjugate gradient). A fit that fails at one lambda
#' (a singular system, a conjugate gradient that does not converge, values
#' that are no longer finite) has NA coefficients, status 2 and its message;
#' the path goes on.
#'
#' @param family "gaussian", "binomial", "poisson" or "cox".
#' @param X nobs x p covariate matrix (p may be 0).
#' @param L symmetric m x m penalty (any Matrix or matrix; coerced to
#'   dgCMatrix), multiplied by lambda.
#' @param y nobs x k response matrix: k = 1 (binomial: proportions, poisson:
#'   counts); cox: columns (time, status), (start, stop, status) or (start,
#'   stop, status, stratum), status 1 = event, start -Inf for none.
#' @param weights case weights (binomial: numbers of trials), nobs, >= 0.
#' @param offset nobs offsets of the linear predictor.
#' @param node node of each observation, integers 1..m.
#' @param ridge m non-negative values added to the system's diagonal, not
#'   multiplied by lambda.
#' @param lambda decreasing penalty weights.
#' @param theta_init NULL or starting values, alpha (m) then beta (p).
#' @param control a list; entries missing here are the defaults of
#'   lomvara_control() for the family, translated by sparse_engine_control().
#' @return list(alpha = m x K, beta = p x K, iterations, status (0
#'   converged, 1 not converged: the iteration cap, or no step that raises
#'   the penalised likelihood, 2 failed, 3 monotone likelihood: an estimate
#'   running off to infinity, or a fitted probability past 1e-8 or
#'   1 - 1e-8), message ("" or
#'   the failure's), loglik (unpenalised, at the returned fit), df (NA
#'   unless control$df), df_probes (the random probes each df is the
#'   estimate of, 0 where it is exact; NA with df), solver, factor_nnz,
#'   cg_iterations, threads (those the fit's loops could use:
#'   control$threads, or 1 in a build without OpenMP and in a process forked
#'   after a fit that ran threads)).
#' @keywords internal
#' @noRd
sparse_engine_path <- function(family, X, L, y, weights, offset, node, ridge, lambda,
                               theta_init = NULL, control = list()) {
  control <- utils::modifyList(sparse_engine_defaults(family, nrow(L)), as.list(control))
  X <- as.matrix(X)
  if (!is.double(X)) storage.mode(X) <- "double"
  y <- as.matrix(y)
  if (!is.double(y)) storage.mode(y) <- "double"
  if (!is.null(theta_init)) theta_init <- as.double(theta_init)
  .Call(lomvara_sparse_fit, as.character(family), X, as_penalty_sparse(L), y, as.double(weights),
        as.double(offset), as.integer(node), as.double(ridge), as.double(lambda), theta_init,
        control)
}

#' Solver the sparse engine picks for a penalty
#'
#' Runs the symbolic analysis (fill-reducing ordering and column counts) of
#' lambda L + diag(d), whose pattern does not depend on d or lambda, and
#' picks the sparse Cholesky factorisation when the predicted factor has at
#' most `max_factor_nnz` non-zeros and its numeric factorisation at most
#' `max_factor_flops` operations (sum of squared column counts), the
#' conjugate gradient otherwise. The default limits and the measured
#' crossover between the two (bench/preconditioner.R) are described in
#' ?lomvara-engines, section "The solver choice".
#'
#' @param L the penalty.
#' @param max_factor_nnz largest factor (non-zeros of its strict lower part)
#'   worth factorising.
#' @param max_factor_flops largest factorisation work worth doing.
#' On graphs of more than 20,000 nodes a breadth-first ball of 20,000 nodes
#' is analysed first, and its counts scaled up as for a planar graph: when
#' even that exceeds a limit twice over (social networks, whose factor fills
#' in fast) the ordering of the whole graph, slow on such graphs, is skipped.
#'
#' @return "cholesky" or "cg", with attributes factor_nnz, factor_flops
#'   (NA when the count stopped at the limit), sampled (TRUE when the ball
#'   decided; the figures are then its scaled counts) and system_nnz.
#' @keywords internal
#' @noRd
choose_sparse_solver <- function(L, max_factor_nnz = formals(lomvara_control)$max_factor_nnz,
                                 max_factor_flops = formals(lomvara_control)$max_factor_flops) {
  a <- .Call(lomvara_sparse_analyse, as_penalty_sparse(L), as.double(max_factor_nnz),
             as.double(max_factor_flops))
  structure(a$solver, factor_nnz = a$factor_nnz, factor_flops = a$factor_flops,
            sampled = a$sampled, system_nnz = a$system_nnz)
}

# Test hook: Cox gradient, Hessian diagonal, working response and log partial
# likelihood at eta, and the Hessian times x when x is given. y: (time,
# status), (start, stop, status) or (start, stop, status, stratum).
sparse_cox_terms <- function(eta, y, weights = rep(1, length(eta)), ties = "breslow", x = NULL) {
  y <- as.matrix(y)
  if (!is.double(y)) storage.mode(y) <- "double"
  .Call(lomvara_sparse_cox_terms, as.double(eta), y, as.double(weights), ties,
        if (!is.null(x)) as.double(x))
}

# The engine's controls when nothing is given: lomvara_control()'s defaults,
# with the Newton controls of `family` (of least squares when the name is
# not a family: the compiled code then refuses it), and no degrees of
# freedom unless asked for.
sparse_engine_defaults <- function(family, m) {
  fam <- tryCatch(lomvara_family(family), error = function(e) lomvara_family("gaussian"))
  sparse_engine_control(complete_control(lomvara_control(), fam), m, df = FALSE)
}
