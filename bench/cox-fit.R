# Times the penalised Cox fits, without and with covariates, on random sparse
# networks of 500, 1000 and 2000 nodes. Prints one line per fit: nodes,
# covariates, seconds, Newton iterations, seconds per iteration, and whether
# the fit stopped on the tolerance (TRUE) or at the iteration cap (FALSE).
#
#   Rscript bench/cox-fit.R            # after installing the package
#   Rscript bench/cox-fit.R 500 1000   # other sizes

library(lomvara)

sizes <- as.integer(commandArgs(trailingOnly = TRUE))
if (length(sizes) == 0) sizes <- c(500L, 1000L, 2000L)

n_covariates <- 5L
mean_degree <- 6
lambda <- 1
tol <- 1e-6
max_iter <- 100L

# Laplacian of a random graph with about mean_degree * n / 2 edges of weight
# in [0.5, 2], over a path so that it is connected.
sparse_network <- function(n) {
  m <- round(mean_degree * n / 2)
  i <- sample.int(n, m, replace = TRUE)
  j <- sample.int(n, m, replace = TRUE)
  keep <- i != j
  A <- matrix(0, n, n)
  A[cbind(i[keep], j[keep])] <- runif(sum(keep), 0.5, 2)
  A[cbind(1:(n - 1), 2:n)] <- 1
  A <- pmax(A, t(A))
  diag(rowSums(A)) - A
}

# Runs one fit with progress lines on, counting them to get the iterations.
time_fit <- function(call) {
  lines <- character(0)
  secs <- system.time(lines <- utils::capture.output(theta <- call()))[["elapsed"]]
  capped <- any(lines == "Maximum iteraction reached before converge!")
  iterations <- if (capped) max_iter else length(lines)
  c(seconds = secs, iterations = iterations, converged = !capped)
}

set.seed(20261222)
cat(sprintf("%6s %4s %9s %10s %9s %9s\n", "n", "p", "seconds", "iterations", "s/iter", "converged"))
for (n in sizes) {
  L <- sparse_network(n)
  X <- matrix(rnorm(n * n_covariates), n, n_covariates)
  eta <- drop(X %*% seq(-0.5, 0.5, length.out = n_covariates))
  time <- rexp(n, exp(eta))
  censor <- rexp(n, 0.3)
  delta <- as.numeric(time <= censor)
  Y <- matrix(pmin(time, censor))
  fits <- list(
    list(p = 0L, call = function()
      .Call("lomvara_mivo_cox_fit_noX", L, Y, matrix(delta), lambda, matrix(0, n), tol,
            max_iter, TRUE, PACKAGE = "lomvara")),
    list(p = n_covariates, call = function()
      .Call("lomvara_mivo_cox_fit", X, L, Y, matrix(delta), lambda,
            matrix(0, n + n_covariates), tol, max_iter, TRUE, PACKAGE = "lomvara"))
  )
  for (fit in fits) {
    r <- time_fit(fit$call)
    cat(sprintf("%6d %4d %9.2f %10d %9.3f %9s\n", n, fit$p, r[["seconds"]],
                as.integer(r[["iterations"]]), r[["seconds"]] / r[["iterations"]],
                as.logical(r[["converged"]])))
  }
}
