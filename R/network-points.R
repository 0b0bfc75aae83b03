# Networks of points: k nearest neighbours and neighbours within a distance,
# found through a grid of cells so that only nearby points are compared.

#' Networks of points: nearest neighbours or neighbours within a distance
#'
#' Build a network over points from their coordinates, for data observed at
#' locations rather than on a given network: \code{knn_network()} links every
#' point to its \code{k} nearest neighbours, \code{distance_network()} links
#' every two points at most \code{radius} apart. The result is a sparse
#' adjacency matrix that \code{\link{network_laplacian}} and
#' \code{\link{lomvara}} take as \code{network}.
#'
#' @param coords the coordinates: a numeric matrix or data frame with one row
#'   per point and one column per dimension (or a numeric vector, for points
#'   on a line); finite values. Row names, when present, name the nodes,
#'   otherwise they are \code{"1"}, \code{"2"}, ...
#' @param k the number of neighbours of every point, a whole number from 1 to
#'   the number of points minus one.
#' @param symmetrize how the nearest-neighbour relation, which is not
#'   symmetric, becomes a network: \code{"max"} (the default) links two
#'   points when either is among the other's \code{k} nearest,
#'   \code{"min"} only when both are (mutual nearest neighbours),
#'   \code{"mean"} as \code{"max"} but with weight 1/2 for a one-sided link,
#'   and \code{"none"} keeps it directed (row \eqn{i} has a 1 in the columns
#'   of the \code{k} nearest neighbours of point \eqn{i}); such a matrix
#'   needs \code{symmetrize} in \code{\link{network_laplacian}} too.
#' @param radius the largest distance between linked points, a positive
#'   number.
#'
#' @details Distances are Euclidean. Among points at the same distance the
#'   one listed first is taken as the nearer. Points at distance 0 (repeated
#'   locations) are neighbours like any other. Points without a neighbour
#'   within \code{radius} stay in the network as isolated nodes. Both
#'   functions sort the points into a grid of cells (over at most three of
#'   the coordinates, those of the widest spread) and compare each point
#'   with those in nearby cells only, so their work grows in proportion to
#'   the number of points for points spread over a region, rather than with
#'   its square; points piled up in one place cost more.
#'
#' @return A sparse adjacency matrix of the \pkg{Matrix} package with
#'   weights 1 for links (1/2 for one-sided links with \code{symmetrize =
#'   "mean"}) and the node names as row and column names: symmetric
#'   (\code{"dsCMatrix"}), or general (\code{"dgCMatrix"}) for
#'   \code{symmetrize = "none"}.
#' @seealso \code{\link{network_laplacian}}
#' @examples
#' set.seed(1)
#' xy <- cbind(x = runif(30), y = runif(30))
#' A <- knn_network(xy, k = 4)
#' range(Matrix::rowSums(A))   # every point has at least 4 neighbours
#' L <- network_laplacian(A)
#'
#' # mutual nearest neighbours only
#' Am <- knn_network(xy, k = 4, symmetrize = "min")
#'
#' # every pair of points at most 0.2 apart
#' B <- distance_network(xy, radius = 0.2)
#' sum(B) / 2   # number of links
#' @export
knn_network <- function(coords, k, symmetrize = c("max", "min", "mean", "none")) {
  symmetrize <- check_choice(symmetrize, c("max", "min", "mean", "none"), "symmetrize")
  pts <- point_coords(coords)
  n <- nrow(pts$x)
  if (n < 2L) stop_arg("coords", "must hold at least two points to find neighbours.")
  if (missing(k)) stop_arg("k", "is missing: give the number of neighbours of every point.")
  k <- check_number(k, "k", lower = 1, upper = n - 1, integer = TRUE)
  grid <- point_grid(pts$x, cell = NULL, k = k)
  # in clustered data most points sit in crowded cells: shrink the cells
  # until a point shares its cell with about k others on average
  for (round in 1:8) {
    crowd <- sum(grid$count^2) / n
    if (crowd <= 2 * k) break
    smaller <- grid$size * (k / crowd)^(1 / length(grid$cells))
    if (smaller <= grid$smallest) break
    grid <- point_grid(pts$x, cell = smaller)
  }
  todo <- seq_len(n)
  from <- to <- list()
  reach <- 1L
  while (length(todo)) {
    done <- integer()
    # in chunks of points, so that the candidate pairs stay a bounded number
    for (ch in split(todo, ceiling(seq_along(todo) / 20000L))) {
      r <- nearest_in_block(grid, pts$x, ch, reach, k)
      from[[length(from) + 1L]] <- r$from
      to[[length(to) + 1L]] <- r$to
      done <- c(done, r$done)
    }
    todo <- setdiff(todo, done)
    reach <- reach * 2L
  }
  i <- unlist(from)
  j <- unlist(to)
  if (symmetrize == "none") {
    return(Matrix::sparseMatrix(i = i, j = j, x = 1, dims = c(n, n),
                                dimnames = list(pts$names, pts$names)))
  }
  undirected_adjacency(i, j, rep(1, length(i)), pts$names, symmetrize)
}

#' @rdname knn_network
#' @export
distance_network <- function(coords, radius) {
  pts <- point_coords(coords)
  if (missing(radius)) stop_arg("radius", "is missing: give the largest distance between linked points.")
  radius <- check_number(radius, "radius", lower = 0)
  if (radius == 0) stop_arg("radius", "must be a positive number.")
  n <- nrow(pts$x)
  grid <- point_grid(pts$x, cell = radius)
  i <- j <- vector("list", 0L)
  # in chunks of points, so that the candidate pairs stay a bounded number
  chunks <- split(seq_len(n), ceiling(seq_len(n) / 50000L))
  for (ch in chunks) {
    cand <- grid_candidates(grid, ch, 1L)
    ahead <- cand$p < cand$q
    p <- cand$p[ahead]
    q <- cand$q[ahead]
    near <- sqrt(squared_distances(pts$x, p, q)) <= radius
    i[[length(i) + 1L]] <- p[near]
    j[[length(j) + 1L]] <- q[near]
  }
  i <- unlist(i)
  j <- unlist(j)
  symmetric_adjacency(i, j, rep(1, length(i)), pts$names)
}

# The k nearest neighbours of the points `points` among the candidates in
# the block of cells `reach` cells around each, for the points where they are
# certainly the k nearest of all: the k-th is closer than any point outside
# the block, or the block covers every cell. Returns the links found (from,
# to) and the points settled.
nearest_in_block <- function(grid, x, points, reach, k) {
  cand <- grid_candidates(grid, points, reach)
  other <- cand$p != cand$q
  p <- cand$p[other]
  q <- cand$q[other]
  d2 <- squared_distances(x, p, q)
  o <- order(p, d2, q, method = "radix")
  p <- p[o]
  q <- q[o]
  d2 <- d2[o]
  # rank of every candidate among those of its point (p is sorted)
  pos <- seq_along(p)
  first <- c(TRUE, p[-1L] != p[-length(p)])
  rank <- pos - cummax(pos * first) + 1L
  top <- rank <= k
  last <- top & rank == k
  done <- if (reach >= max(grid$cells)) points else
    p[last][sqrt(d2[last]) < block_margin(grid, x, p[last], reach) * (1 - 1e-12)]
  keep <- top & p %in% done
  list(from = p[keep], to = q[keep], done = done)
}

# The distance from each of the points p to the outside of the block of
# cells `reach` cells around its own: no point outside the block is closer.
block_margin <- function(grid, x, p, reach) {
  margin <- rep(Inf, length(p))
  for (k in seq_along(grid$dims)) {
    v <- x[p, grid$dims[k]] - grid$lo[k]
    c <- grid$C[p, k]
    margin <- pmin(margin, v - (c - reach) * grid$size, (c + reach + 1) * grid$size - v)
  }
  margin
}

# Squared Euclidean distances between the points p and q (rows of x).
squared_distances <- function(x, p, q) {
  d2 <- numeric(length(p))
  for (k in seq_len(ncol(x))) d2 <- d2 + (x[p, k] - x[q, k])^2
  d2
}

# Checked coordinates (a double matrix, one row per point) and node names.
point_coords <- function(coords) {
  if (is.data.frame(coords)) {
    num <- vapply(coords, is.numeric, TRUE)
    if (!all(num)) {
      stop_arg("coords", "must have numeric columns only; not numeric: ",
               paste0("`", names(coords)[!num], "`", collapse = ", "), ".")
    }
    x <- as.matrix(coords)
  } else if (is.numeric(coords) && is.null(dim(coords))) {
    x <- matrix(coords, ncol = 1L, dimnames = list(names(coords), NULL))
  } else if (is.matrix(coords) && is.numeric(coords)) {
    x <- coords
  } else {
    stop_arg("coords", "must be a numeric matrix or data frame of coordinates, one row per point.")
  }
  if (nrow(x) == 0L || ncol(x) == 0L) stop_arg("coords", "must hold at least one point and one coordinate.")
  if (!is.double(x)) storage.mode(x) <- "double"
  if (anyNA(x) || any(!is.finite(x))) stop_arg("coords", "must not contain NA or infinite values.")
  nm <- rownames(x)
  if (is.null(nm)) nm <- as.character(seq_len(nrow(x)))
  if (anyDuplicated(nm)) stop_arg("coords", "must have distinct row names (they name the nodes).")
  list(x = unname(x), names = nm)
}

# The points sorted into a grid of cells of side `size`, over up to three
# coordinates (those of the widest spread): the cell of every point, and for
# every occupied cell its first position and count in the sorted order.
# `cell` fixes the side; otherwise it is chosen to hold about k points per
# cell on average.
point_grid <- function(x, cell = NULL, k = 1L) {
  spread <- apply(x, 2L, function(v) diff(range(v)))
  dims <- utils::head(order(spread, decreasing = TRUE), 3L)
  dims <- dims[spread[dims] > 0]
  if (!length(dims)) dims <- 1L               # every point at one place
  widest <- max(spread[dims], 0)
  if (is.null(cell)) {
    cell <- (prod(pmax(spread[dims], widest * 1e-6)) * k / nrow(x))^(1 / length(dims))
  }
  # at most about 1e5 cells along a coordinate, so that cell numbers stay exact
  smallest <- max(widest / 1e5, .Machine$double.xmin)
  size <- max(cell, smallest)
  lo <- apply(x[, dims, drop = FALSE], 2L, min)
  C <- floor(sweep(x[, dims, drop = FALSE], 2L, lo) / size)
  cells <- apply(C, 2L, max) + 1
  stride <- cumprod(c(1, cells))[seq_along(dims)]
  id <- drop(C %*% stride)
  o <- order(id)
  sid <- id[o]
  occupied <- unique(sid)
  list(C = C, cells = cells, stride = stride, order = o, occupied = occupied,
       start = match(occupied, sid), count = tabulate(match(sid, occupied), length(occupied)),
       size = size, smallest = smallest, dims = dims, lo = lo)
}

# Every pair (p, q) of a point p of `points` and a point q in a cell at most
# `reach` cells away from p's along every gridded coordinate. The cells of
# the block are visited offset by offset while the block has fewer cells
# than there are occupied cells; beyond that (a wide search around few
# points, in sparse parts of the data) the occupied cells are scanned.
grid_candidates <- function(grid, points, reach) {
  d <- length(grid$cells)
  n_occ <- length(grid$occupied)
  base <- grid$C[points, , drop = FALSE]
  if ((2 * reach + 1)^d <= n_occ) {
    offsets <- as.matrix(expand.grid(rep(list(-reach:reach), d)))
    P <- Q <- vector("list", nrow(offsets))
    for (r in seq_len(nrow(offsets))) {
      target <- sweep(base, 2L, offsets[r, ], "+")
      inside <- rowSums(target < 0 | sweep(target, 2L, grid$cells, ">=")) == 0
      if (!any(inside)) next
      k <- match(drop(target[inside, , drop = FALSE] %*% grid$stride), grid$occupied)
      hit <- !is.na(k)
      P[[r]] <- points[inside][hit]
      Q[[r]] <- k[hit]
    }
    p <- unlist(P, use.names = FALSE)
    cell <- unlist(Q, use.names = FALSE)
  } else {
    occ <- grid$C[grid$order[grid$start], , drop = FALSE]   # coordinates of the occupied cells
    P <- Q <- list()
    for (ch in split(seq_along(points), ceiling(seq_along(points) * n_occ / 1e7))) {
      pp <- rep(ch, each = n_occ)
      cc <- rep.int(seq_len(n_occ), length(ch))
      near <- rep(TRUE, length(pp))
      for (k in seq_len(d)) near <- near & abs(occ[cc, k] - base[pp, k]) <= reach
      P[[length(P) + 1L]] <- points[pp[near]]
      Q[[length(Q) + 1L]] <- cc[near]
    }
    p <- unlist(P, use.names = FALSE)
    cell <- unlist(Q, use.names = FALSE)
  }
  cnt <- grid$count[cell]
  list(p = rep.int(p, cnt), q = grid$order[sequence(cnt, from = grid$start[cell])])
}
