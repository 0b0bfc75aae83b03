# The sparse engine: least-squares, logistic and Cox fits whose penalised
# system W + lambda L stays sparse, for networks of up to millions of nodes.
# The compiled code lives in src/sparse.cpp; these functions check and
# coerce the arguments and shape the results.

# Defaults of the controls the sparse engine reads.
sparse_control_defaults <- list(
  tol = 1e-6,             # relative change of the coefficients that stops Newton
  max_iter = 100L,        # cap on Newton steps
  verbose = FALSE,        # one progress line per Newton step
  solver = "auto",        # "auto", "cholesky" or "cg"
  cg_tol = 1e-10,         # relative residual at which a conjugate-gradient solve stops
  cg_max_iter = NULL,     # iterations allowed to one CG solve (NULL: max(1000, 2 n))
  max_factor_nnz = 2e7,   # "auto" factorises when the predicted factor is at most this
  max_factor_flops = 2e8, # ... and one factorisation costs at most this many flops
  observed = NULL,        # logical per node: carries an observation (NULL: all do)
  df = FALSE,             # also return the effective degrees of freedom per lambda
  df_exact_max = 1000,    # exact trace up to this many weighted nodes ...
  df_probes = 20,         # ... else Hutchinson's estimate with this many probes
  df_seed = 1,            # seed of the probes' signs
  exact_working_response = FALSE  # Cox: eta + grad / hess, not grad / (hess + 1e-8)
)

sparse_control <- function(control, n) {
  control <- as.list(control)
  control <- control[intersect(names(control), names(sparse_control_defaults))]
  control <- control[!vapply(control, is.null, logical(1))]
  out <- utils::modifyList(sparse_control_defaults, control)
  out$solver <- match.arg(out$solver, c("auto", "cholesky", "cg"))
  out$tol <- as.double(out$tol)
  out$max_iter <- as.double(out$max_iter)
  out$verbose <- isTRUE(out$verbose)
  out$cg_tol <- as.double(out$cg_tol)
  if (!is.null(out$cg_max_iter)) out$cg_max_iter <- as.double(out$cg_max_iter)
  out$max_factor_nnz <- as.double(out$max_factor_nnz)
  out$max_factor_flops <- as.double(out$max_factor_flops)
  if (!is.null(out$observed)) {
    out$observed <- as.logical(out$observed)
    if (length(out$observed) != n || anyNA(out$observed)) {
      stop("control `observed` must be TRUE or FALSE for each of the ", n, " nodes", call. = FALSE)
    }
  }
  out$df <- isTRUE(out$df)
  out$df_exact_max <- as.double(out$df_exact_max)
  out$df_probes <- as.double(out$df_probes)
  out$df_seed <- as.double(out$df_seed)
  out$exact_working_response <- isTRUE(out$exact_working_response)
  out
}

# Any square Matrix or base matrix -> dgCMatrix.
as_penalty_dgc <- function(L) {
  if (!methods::is(L, "Matrix")) L <- Matrix::Matrix(as.matrix(L), sparse = TRUE)
  L <- methods::as(methods::as(methods::as(L, "CsparseMatrix"), "generalMatrix"), "dMatrix")
  if (!methods::is(L, "dgCMatrix")) stop("the penalty cannot be turned into a dgCMatrix", call. = FALSE)
  L
}

sparse_design <- function(X, n) {
  if (is.null(X)) X <- matrix(0, n, 0)
  X <- as.matrix(X)
  if (nrow(X) != n) stop("`X` must have one row per node (", n, "), not ", nrow(X), call. = FALSE)
  if (anyNA(X) || any(!is.finite(X))) stop("`X` must be finite", call. = FALSE)
  storage.mode(X) <- "double"
  X
}

sparse_check_response <- function(family, y, delta, n) {
  y <- as.double(y)
  if (length(y) != n) stop("`y` must have one value per node (", n, ")", call. = FALSE)
  if (anyNA(y) || any(!is.finite(y))) stop("`y` must be finite", call. = FALSE)
  if (family == "binomial" && any(y != 0 & y != 1)) stop("`y` must be 0 or 1 for the binomial family", call. = FALSE)
  if (family == "cox") {
    delta <- as.double(delta)
    if (length(delta) != n) stop("`delta` must have one value per node (", n, ")", call. = FALSE)
    if (anyNA(delta) || any(delta != 0 & delta != 1)) stop("`delta` must be 0 or 1", call. = FALSE)
  } else {
    delta <- NULL
  }
  list(y = y, delta = delta)
}

# What every fitting routine of the sparse engine takes about the problem,
# checked and coerced once: family, covariates, penalty, response, weights
# and the control list.
sparse_problem <- function(family, X, L, y, weights, delta, control) {
  family <- match.arg(family, c("gaussian", "binomial", "cox"))
  L <- as_penalty_dgc(L)
  n <- nrow(L)
  r <- sparse_check_response(family, y, delta, n)
  list(family = family, X = sparse_design(X, n), L = L, y = r$y,
       weights = if (!is.null(weights)) as.double(weights), delta = r$delta,
       control = sparse_control(control, n))
}

sparse_call <- function(family, X, L, y, weights, delta, lambda, theta_init, control) {
  a <- sparse_problem(family, X, L, y, weights, delta, control)
  lambda <- as.double(lambda)
  if (!length(lambda) || anyNA(lambda)) stop("`lambda` must be given", call. = FALSE)
  if (any(lambda < 0)) {
    stop("`lambda` must be non-negative: a negative penalty makes the system indefinite",
         call. = FALSE)
  }
  if (!is.null(a$weights) && a$family != "gaussian") {
    stop("`weights` apply to the gaussian family only", call. = FALSE)
  }
  if (!is.null(theta_init)) theta_init <- as.double(theta_init)
  .Call("lomvara_sparse_fit", a$family, a$X, a$L, a$y, a$weights, a$delta, lambda, theta_init,
        a$control, PACKAGE = "lomvara")
}

# A fitting session: the penalty analysed once, then any number of fits from
# given coefficients (the Cox bursts) and degrees of freedom, without a new
# symbolic analysis. Arguments as sparse_core_fit() without lambda.
sparse_session <- function(family, X, L, y, weights = NULL, delta = NULL, control = list()) {
  a <- sparse_problem(family, X, L, y, weights, delta, control)
  .Call("lomvara_sparse_session", a$family, a$X, a$L, a$y, a$weights, a$delta, a$control,
        PACKAGE = "lomvara")
}

# At most max_iter Newton steps at lambda from theta = c(alpha, beta).
sparse_session_fit <- function(session, lambda, theta, max_iter) {
  .Call("lomvara_sparse_session_fit", session, as.double(lambda), as.double(theta),
        as.double(max_iter), PACKAGE = "lomvara")
}

sparse_session_df <- function(session, lambda, theta) {
  .Call("lomvara_sparse_session_df", session, as.double(lambda), as.double(theta),
        PACKAGE = "lomvara")
}

#' Sparse-engine fit for one lambda
#'
#' @param family "gaussian", "binomial" or "cox".
#' @param X n x p covariate matrix (p may be 0; NULL means no covariates).
#' @param L symmetric n x n Laplacian (a Matrix, coerced to dgCMatrix).
#' @param y responses: numeric (gaussian), 0/1 (binomial), times (cox).
#' @param weights observation weights (gaussian; NULL means 1).
#' @param delta event indicators 0/1 (cox).
#' @param lambda penalty weight, one non-negative number.
#' @param theta_init starting values, alpha then beta (n + p), or NULL for zero.
#' @param control list(tol, max_iter, verbose, solver = c("auto", "cholesky", "cg"))
#'   and optionally cg_tol, cg_max_iter, max_factor_nnz.
#'   Further: observed (logical per node; nodes without an observation take
#'   part in the penalty only), df (TRUE to get the degrees of freedom) and
#'   df_exact_max, df_probes, df_seed (how they are computed).
#' @return list(alpha, beta, iterations, solver, df).
#' @keywords internal
#' @noRd
sparse_core_fit <- function(family, X, L, y, weights = NULL, delta = NULL, lambda,
                            theta_init = NULL, control = list()) {
  if (length(lambda) != 1L) stop("`lambda` must be one number", call. = FALSE)
  res <- sparse_call(family, X, L, y, weights, delta, lambda, theta_init, control)
  list(alpha = res$alpha[, 1], beta = res$beta[, 1], iterations = res$iterations[1],
       solver = res$solver, df = res$df[1])
}

#' Sparse-engine fits along a decreasing lambda path
#'
#' One symbolic analysis of the penalty serves every lambda, and each fit
#' starts from the solution at the previous lambda.
#'
#' @inheritParams sparse_core_fit
#' @param lambda decreasing vector of penalty weights.
#' @return list(lambda, alpha (n x K), beta (p x K), iterations (K), solver, df (K)).
#' @keywords internal
#' @noRd
sparse_core_path <- function(family, X, L, y, weights = NULL, delta = NULL, lambda,
                             theta_init = NULL, control = list()) {
  if (is.unsorted(rev(lambda))) stop("`lambda` must be decreasing", call. = FALSE)
  res <- sparse_call(family, X, L, y, weights, delta, lambda, theta_init, control)
  list(lambda = as.double(lambda), alpha = res$alpha, beta = res$beta,
       iterations = res$iterations, solver = res$solver, df = res$df)
}

#' Solver the sparse engine picks for a penalty
#'
#' Runs the symbolic analysis (fill-reducing ordering and column counts) of
#' W + lambda L, whose pattern does not depend on W or lambda, and picks the
#' sparse Cholesky factorisation when the predicted factor has at most
#' `max_factor_nnz` non-zeros and its numeric factorisation at most
#' `max_factor_flops` operations (sum of squared column counts), the
#' conjugate gradient otherwise. The limits are set so that one
#' factorisation takes no more than about a tenth of a second; beyond that a
#' Jacobi-preconditioned CG warm-started from the previous Newton step, whose
#' cost per solve is a few dozen sparse products, was faster on every graph
#' of bench/sparse-engine.R (on the 100,000-node grid: 0.07 s against 0.28 s
#' per Cox step).
#'
#' @param L the penalty.
#' @param max_factor_nnz largest factor (non-zeros of its strict lower part)
#'   worth factorising.
#' @param max_factor_flops largest factorisation work worth doing.
#' On graphs of more than 20,000 nodes a breadth-first ball of 20,000 nodes
#' is analysed first, and its counts scaled up as for a planar graph: when
#' even that exceeds a limit (social networks, whose factor fills in fast)
#' the ordering of the whole graph, slow on such graphs, is skipped.
#'
#' @return "cholesky" or "cg", with attributes factor_nnz, factor_flops
#'   (NA when the count stopped at the limit), sampled (TRUE when the ball
#'   decided; the figures are then its scaled counts) and system_nnz.
#' @keywords internal
#' @noRd
choose_sparse_solver <- function(L, max_factor_nnz = sparse_control_defaults$max_factor_nnz,
                                 max_factor_flops = sparse_control_defaults$max_factor_flops) {
  a <- .Call("lomvara_sparse_analyse", as_penalty_dgc(L), as.double(max_factor_nnz),
             as.double(max_factor_flops), PACKAGE = "lomvara")
  structure(a$solver, factor_nnz = a$factor_nnz, factor_flops = a$factor_flops,
            sampled = a$sampled, system_nnz = a$system_nnz)
}

# Cox gradient, Hessian diagonal, working response and log partial
# likelihood at eta by sorting and cumulative sums.
sparse_cox_terms <- function(eta, time, delta) {
  .Call("lomvara_sparse_cox_terms", as.double(eta), as.double(time), as.double(delta),
        PACKAGE = "lomvara")
}
