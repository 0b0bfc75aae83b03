# Fixtures of the sparse-engine tests.

as_dgc <- function(L) methods::as(Matrix::Matrix(L, sparse = TRUE), "generalMatrix")

# The sparse engine's path with the defaults of a plain problem: one
# observation per node (unless `node` says otherwise), unit weights, no
# offset and no ridge.
engine_path <- function(family, X, L, y, lambda, weights = NULL, offset = NULL, node = NULL,
                        ridge = NULL, theta_init = NULL, control = list()) {
  y <- as.matrix(y)
  n <- nrow(y)
  if (is.null(X)) X <- matrix(0, n, 0)
  lomvara:::sparse_engine_path(family, X, L, y,
                               if (is.null(weights)) rep(1, n) else weights,
                               if (is.null(offset)) numeric(n) else offset,
                               if (is.null(node)) seq_len(n) else node,
                               if (is.null(ridge)) numeric(nrow(L)) else ridge,
                               lambda, theta_init, control)
}

# A connected weighted network on n nodes with covariates and responses of
# every family; times have ties, some observations are censored.
sparse_fixture <- function(n = 40, p = 2, seed = 1) {
  set.seed(seed)
  L <- connected_laplacian(n, 0.1)
  X <- matrix(stats::rnorm(n * p), n, p)
  eta <- X %*% seq(0.6, by = -0.4, length.out = p) + sin(seq_len(n) / 5)
  time <- round(stats::rexp(n, exp(eta)), 1) + 0.1  # rounding makes ties
  list(L = L, X = X, y = as.numeric(eta + stats::rnorm(n)),
       yb = stats::rbinom(n, 1, stats::plogis(eta)), w = stats::runif(n, 0.3, 2),
       time = time, delta = stats::rbinom(n, 1, 0.75))
}

# Observations mapped to nodes: nobs rows on m nodes of a connected network,
# some nodes with several observations and `empty` nodes with none.
mapped_fixture <- function(m = 12, nobs = 40, p = 2, empty = c(4, 9), seed = 2) {
  set.seed(seed)
  L <- connected_laplacian(m, 0.2)
  carry <- setdiff(seq_len(m), empty)
  node <- c(carry, sample(carry, nobs - length(carry), TRUE))
  X <- matrix(stats::rnorm(nobs * p), nobs, p)
  alpha <- sin(seq_len(m))
  eta <- alpha[node] + drop(X %*% seq(0.5, by = -0.3, length.out = p))
  list(L = L, node = node, X = X, m = m, eta = eta, offset = stats::rnorm(nobs, sd = 0.3),
       w = stats::runif(nobs, 0.3, 2), y = eta + stats::rnorm(nobs))
}

# A gaussian problem on a k x k x k grid (a network whose factor is costly
# beside its solves): its Laplacian, two covariates, a smooth response and
# node weights U(0.3, 2), drawn from `seed`.
grid3d_fixture <- function(k = 12, seed = 8) {
  set.seed(seed)
  L <- grid3d_laplacian(k)
  n <- nrow(L)
  X <- matrix(stats::rnorm(2 * n), n, 2)
  y <- stats::rnorm(n) + sin(seq_len(n) / 40)
  list(L = L, n = n, X = X, y = y, w = stats::runif(n, 0.3, 2))
}

# The Laplacian (dgCMatrix) of a k x k x k grid with edge weights U(0.5, 2).
grid3d_laplacian <- function(k) {
  n <- k^3
  id <- array(seq_len(n), c(k, k, k))
  e <- rbind(cbind(c(id[-k, , ]), c(id[-1, , ])), cbind(c(id[, -k, ]), c(id[, -1, ])),
             cbind(c(id[, , -k]), c(id[, , -1])))
  A <- Matrix::sparseMatrix(e[, 1], e[, 2], x = stats::runif(nrow(e), 0.5, 2), dims = c(n, n))
  A <- A + Matrix::t(A)
  methods::as(Matrix::Diagonal(x = Matrix::rowSums(A)) - A, "generalMatrix")
}
