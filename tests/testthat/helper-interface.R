# Fixtures of the interface tests: the bundled karate club data.

karate_L <- function() as.matrix(lomvara::network_laplacian(lomvara::karate))

# Adjacency matrix of a path 1 - 2 - ... - n with node names.
path_adjacency <- function(n, names = as.character(seq_len(n))) {
  A <- matrix(0, n, n, dimnames = list(names, names))
  A[cbind(1:(n - 1), 2:n)] <- 1
  A + t(A)
}
