# Reproducible test graphs for the benchmarks, as sparse Laplacians
# (dgCMatrix). Every generator takes the number of nodes and a seed.
#
# A part of the network without links to the rest has intercepts tied only
# among themselves: a Cox observation censored before every event then has no
# weight at all (a singular system, in either engine), and a small part can
# let a binomial or Cox fit drift for ever. So the parts are chained into one
# connected network: the first node of each part is linked to the first node
# of the next (igraph finds the parts, or the package's own search when igraph
# is not installed).

laplacian_from_edges <- function(i, j, n) {
  keep <- i != j
  i <- i[keep]; j <- j[keep]
  membership <- if (requireNamespace("igraph", quietly = TRUE)) {
    g <- igraph::graph_from_edgelist(cbind(i, j), directed = FALSE)
    g <- igraph::add_vertices(g, n - igraph::vcount(g))
    igraph::components(g)$membership
  } else {
    A <- Matrix::sparseMatrix(i = c(i, j), j = c(j, i), x = 1, dims = c(n, n))
    lomvara:::network_components(Matrix::Diagonal(n, Matrix::rowSums(A)) - A)
  }
  first <- which(!duplicated(membership))
  if (length(first) > 1) {
    i <- c(i, first[-length(first)]); j <- c(j, first[-1])
  }
  A <- Matrix::sparseMatrix(i = c(i, j), j = c(j, i), x = 1, dims = c(n, n))
  A@x[] <- 1  # duplicated edges count once
  d <- Matrix::rowSums(A)
  methods::as(Matrix::Diagonal(n, d) - A, "generalMatrix")
}

# 2-D grid, side ceiling(sqrt(n)), first n nodes in row order.
grid_graph <- function(n, seed = 1) {
  side <- ceiling(sqrt(n))
  id <- function(r, c) (r - 1) * side + c
  rc <- expand.grid(c = seq_len(side), r = seq_len(side))
  v <- id(rc$r, rc$c)
  right <- rc$c < side
  down <- rc$r < side
  i <- c(v[right], v[down]); j <- c(v[right] + 1, v[down] + side)
  keep <- i <= n & j <= n
  laplacian_from_edges(i[keep], j[keep], n)
}

# Random geometric graph in the unit square, radius set for mean degree ~ deg.
rgg_graph <- function(n, deg = 8, seed = 1) {
  set.seed(seed)
  x <- stats::runif(n); y <- stats::runif(n)
  r <- sqrt(deg / (pi * n))
  cells <- ceiling(1 / r)
  cx <- pmin(floor(x / r), cells - 1); cy <- pmin(floor(y / r), cells - 1)
  cell <- cx * cells + cy
  ord <- order(cell)
  start <- match(seq(0, cells * cells - 1), cell[ord])
  I <- list(); J <- list(); k <- 0
  for (dx in -1:1) for (dy in -1:1) {
    nx <- cx + dx; ny <- cy + dy
    ok <- nx >= 0 & ny >= 0 & nx < cells & ny < cells
    # pair each point with every point of the neighbouring cell
    tab <- split(seq_len(n), factor(cell, levels = seq(0, cells * cells - 1)))
    nb <- ifelse(ok, nx * cells + ny, NA)
    members <- tab[nb[ok] + 1]
    src <- rep(which(ok), lengths(members))
    dst <- unlist(members, use.names = FALSE)
    near <- src < dst & (x[src] - x[dst])^2 + (y[src] - y[dst])^2 <= r^2
    k <- k + 1; I[[k]] <- src[near]; J[[k]] <- dst[near]
  }
  laplacian_from_edges(unlist(I), unlist(J), n)
}

# Stochastic block model: `blocks` equal blocks, mean degree ~ deg, 80% of
# the edges inside blocks.
sbm_graph <- function(n, blocks = 10, deg = 10, within = 0.8, seed = 1) {
  set.seed(seed)
  m <- round(n * deg / 2)
  b <- rep_len(seq_len(blocks), n)
  m_in <- stats::rbinom(1, m, within)
  i1 <- sample.int(n, m_in, replace = TRUE)
  # a partner in the same block: same residue mod blocks
  j1 <- ((sample.int(ceiling(n / blocks), m_in, replace = TRUE) - 1) * blocks + b[i1])
  j1 <- ifelse(j1 > n, j1 - blocks, j1)
  i2 <- sample.int(n, m - m_in, replace = TRUE)
  j2 <- sample.int(n, m - m_in, replace = TRUE)
  laplacian_from_edges(c(i1, i2), c(j1, j2), n)
}
