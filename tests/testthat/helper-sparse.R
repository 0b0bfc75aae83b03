# Fixtures of the sparse-engine tests.

sparse_fit <- function(...) lomvara:::sparse_core_fit(...)
as_dgc <- function(L) methods::as(Matrix::Matrix(L, sparse = TRUE), "generalMatrix")

# A connected weighted network on n nodes with covariates and responses of
# every family; times have ties, some observations are censored.
sparse_problem <- function(n = 40, p = 2, seed = 1) {
  set.seed(seed)
  L <- connected_laplacian(n, 0.1)
  X <- matrix(stats::rnorm(n * p), n, p)
  eta <- X %*% seq(0.6, by = -0.4, length.out = p) + sin(seq_len(n) / 5)
  time <- round(stats::rexp(n, exp(eta)), 1) + 0.1  # rounding makes ties
  list(L = L, X = X, y = as.numeric(eta + stats::rnorm(n)),
       yb = stats::rbinom(n, 1, stats::plogis(eta)), w = stats::runif(n, 0.3, 2),
       time = time, delta = stats::rbinom(n, 1, 0.75))
}
