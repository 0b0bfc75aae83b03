# Shared fixtures: small networks, their Laplacians, and a caller for the
# registered native routines.

# Calls a registered routine of the package by name, as user code would.
core <- function(name, ...) .Call(paste0("lomvara_", name), ..., PACKAGE = "lomvara")

laplacian_of <- function(A) diag(rowSums(A), nrow(A)) - A

# The links of a side x side grid as an edge list, nodes numbered by
# columns (node (i, j) is (j - 1) * side + i).
grid_edges <- function(side) {
  v <- matrix(seq_len(side^2), side)
  data.frame(from = c(v[-side, ], v[, -side]), to = c(v[-1, ], v[, -1]))
}

# Path graph 1 - 2 - ... - n.
path_laplacian <- function(n) {
  A <- matrix(0, n, n)
  if (n > 1) A[cbind(1:(n - 1), 2:n)] <- 1
  laplacian_of(A + t(A))
}

# Random symmetric graph with edge probability `prob` and positive weights.
random_laplacian <- function(n, prob = 0.3, weighted = TRUE) {
  A <- matrix(0, n, n)
  up <- upper.tri(A)
  A[up] <- stats::rbinom(sum(up), 1, prob) * if (weighted) stats::runif(sum(up), 0.5, 2) else 1
  laplacian_of(A + t(A))
}

# Captures everything printed on the console while evaluating `expr`, and
# the condition it signals, if any.
capture_run <- function(expr) {
  cond <- NULL
  out <- utils::capture.output(
    value <- tryCatch(expr, error = function(e) { cond <<- e; NULL })
  )
  list(value = value, output = out, error = cond)
}

# A random weighted graph laid over a path, so that it is always connected.
connected_laplacian <- function(n, prob = 0.3) path_laplacian(n) + random_laplacian(n, prob)

# The n x n penalty in the top-left block of a zero matrix with p more rows
# and columns: the penalty on stacked coefficients, intercepts over slopes.
embedded_penalty <- function(L, p) {
  n <- nrow(L)
  E <- matrix(0, n + p, n + p)
  E[seq_len(n), seq_len(n)] <- L
  E
}

# Relative change between successive iterates, as the Newton fits measure it.
relative_change <- function(new, old) sqrt(sum((new - old)^2)) / (sqrt(sum(old^2)) + 1e-8)

# The design [I_n | X] of a fit with covariates; I_n alone when X is NULL.
augmented_design <- function(n, X = NULL) if (is.null(X)) diag(n) else cbind(diag(n), X)
