# The door to the dense compiled core: every dense fit calls core_fit(). The
# sparse engine's door is sparse_engine_path() in sparse-engine.R.

# Engine used for engine = "auto". The sparse engine gives the dense
# engine's answers (least squares to rounding, Newton fits to their
# tolerance) at a fraction of the cost once the network has a couple of
# hundred nodes, unless the penalty is nearly full; the dense engine
# cannot take n + p beyond 65535 at all.
choose_engine <- function(n, p, L) {
  if (n + p > 4000L) return("sparse")
  nnz <- if (methods::is(L, "sparseMatrix")) Matrix::nnzero(L) else sum(L != 0)
  if (n >= 200L && nnz <= 0.2 * as.double(n)^2) "sparse" else "dense"
}

# One fit at one lambda.
#   family      "gaussian", "binomial" or "cox"
#   X           n x p covariate matrix (p may be 0)
#   L           n x n penalty matrix (dense or Matrix), rows in observation order
#   y           response (times for Cox); weights: gaussian observation weights
#   delta       Cox event indicators (NULL otherwise)
#   theta_init  starting values c(alpha, beta) of the iterative fits
#   control     a lomvara_control() list
# Returns list(alpha = numeric(n), beta = numeric(p)).
core_fit <- function(family, X, L, y, weights, delta, lambda, theta_init, control,
                     engine = "dense") {
  engine <- match.arg(engine, "dense")
  n <- length(y)
  p <- ncol(X)
  # before the first dense n x n matrix, here or in the core, is allocated
  guard_dense_memory(n, p, family)
  L <- as.matrix(L)
  Y <- matrix(as.numeric(y), ncol = 1L)
  lambda <- as.numeric(lambda)
  tol <- as.numeric(control$tol)
  max_iter <- as.integer(control$max_iter)
  verbose <- isTRUE(control$verbose)
  theta <- matrix(as.numeric(theta_init), ncol = 1L)
  res <- switch(family,
    gaussian = {
      W <- diag(as.numeric(weights), n)
      if (p == 0L) .Call(lomvara_mivo_solver_noX, L, Y, lambda, W)
      else .Call(lomvara_mivo_solver_naive, X, L, Y, lambda, W)
    },
    binomial = {
      if (p == 0L) .Call(lomvara_mivo_logistic_fit_noX, L, Y, lambda, theta, tol, max_iter, verbose)
      else .Call(lomvara_mivo_logistic_fit, X, L, Y, lambda, theta, tol, max_iter, verbose)
    },
    cox = {
      D <- matrix(as.numeric(delta), ncol = 1L)
      if (p == 0L) .Call(lomvara_mivo_cox_fit_noX, L, Y, D, lambda, theta, tol, max_iter, verbose)
      else .Call(lomvara_mivo_cox_fit, X, L, Y, D, lambda, theta, tol, max_iter, verbose)
    }
  )
  res <- as.numeric(res)
  list(alpha = res[seq_len(n)], beta = res[n + seq_len(p)])
}
