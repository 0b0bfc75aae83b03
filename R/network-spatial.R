# Networks of regions: neighbour lists (spdep's "nb", sf's "sgbp", plain
# lists as mgcv takes them), spatial weights (spdep's "listw") and polygons
# (as mgcv takes them). These are plain lists with a class attribute, read
# here without the packages that make them.

# The neighbour pairs of a list with one vector per node: positions in the
# list (0 alone meaning none, as in "nb" lists) or, for a plain list, node
# names. Returns the rows (node), columns (neighbour) and node names.
neighbour_pairs <- function(nb) {
  n <- length(nb)
  if (n == 0L) stop_arg("network", "must have at least one node.")
  nm <- attr(nb, "region.id")
  if (is.null(nm)) nm <- names(nb)
  nm <- if (is.null(nm)) as.character(seq_len(n)) else node_key(nm)
  if (length(nm) != n || anyNA(nm)) {
    stop_arg("network", "must name every node once (its region.id or names have ", length(nm),
             " entries for ", n, " nodes).")
  }
  len <- lengths(nb)
  flat <- unlist(lapply(nb, unclass), use.names = FALSE)
  if (is.null(flat)) flat <- integer()
  if (is.character(flat) || is.factor(flat)) {
    if (is.object(nb)) stop_arg("network", "must hold the positions of the neighbours, not names.")
    j <- match(node_key(flat), nm)
    if (anyNA(j)) {
      stop_arg("network", "names neighbours that are not nodes of the list: ",
               paste(utils::head(unique(flat[is.na(j)]), 5L), collapse = ", "), ".")
    }
  } else {
    if (!is.numeric(flat) || anyNA(flat) || any(flat != round(flat)) || any(flat < 0) || any(flat > n)) {
      stop_arg("network", "as a neighbour list must hold, for every node, the positions (1 to ", n,
               ") of its neighbours.")
    }
    j <- as.integer(flat)
    zero <- j == 0L
    if (any(zero)) {
      alone <- rep(len == 1L, len)
      if (any(zero & !alone)) {
        stop_arg("network", "as a neighbour list may use 0 only alone, for a node without neighbours.")
      }
    }
  }
  i <- rep.int(seq_len(n), len)
  if (!is.character(flat) && !is.factor(flat)) {
    i <- i[j != 0L]
    j <- j[j != 0L]
  }
  list(i = i, j = j, nodes = nm, n = n)
}

adjacency_of_neighbours <- function(nb, nodes, symmetrize) {
  if (inherits(nb, "sgbp")) {
    m <- attr(nb, "ncol")
    if (!is.null(m) && !identical(as.integer(m), length(nb))) {
      stop_arg("network", "as an sgbp list must relate a set of geometries to itself (",
               length(nb), " x ", m, " given): compute it as, for example, st_touches(x).")
    }
  }
  if (!all(vapply(nb, function(v) is.null(v) || (is.atomic(v) && is.null(dim(v))), TRUE))) {
    stop_arg("network", "as a list must hold a vector of neighbours for every node, or a ",
             "coordinate matrix for every region.")
  }
  p <- neighbour_pairs(nb)
  pos <- fixed_node_order(p$nodes, nodes)
  undirected_adjacency(pos[p$i], pos[p$j], rep(1, length(p$i)),
                       if (is.null(nodes)) p$nodes else nodes, symmetrize)
}

adjacency_of_listw <- function(lw, nodes, symmetrize) {
  nb <- lw$neighbours
  wts <- lw$weights
  if (!is.list(nb) || !is.list(wts) || length(nb) != length(wts)) {
    stop_arg("network", "as a listw object must have `neighbours` and `weights` lists of one ",
             "length.")
  }
  p <- neighbour_pairs(nb)
  # weights: one per neighbour; a node without neighbours has none (or NULL)
  len <- lengths(nb)
  len[vapply(nb, function(v) length(v) == 1L && identical(as.numeric(v), 0), TRUE)] <- 0L
  wl <- lengths(wts)
  x <- unlist(wts, use.names = FALSE)
  if (is.null(x)) x <- numeric()
  if (!identical(as.integer(wl), as.integer(len)) || !is.numeric(x) || anyNA(x) ||
      any(!is.finite(x)) || any(x < 0)) {
    stop_arg("network", "as a listw object must have one finite, non-negative weight for every ",
             "neighbour.")
  }
  pos <- fixed_node_order(p$nodes, nodes)
  style <- if (is.character(lw$style) && length(lw$style) == 1L) lw$style else "?"
  undirected_adjacency(pos[p$i], pos[p$j], as.numeric(x), if (is.null(nodes)) p$nodes else nodes,
                       symmetrize, asymmetric = standardised_weights_rule(style))
}

# A non-empty list whose elements are all two-column numeric matrices.
is_polygon_list <- function(x) {
  length(x) > 0L &&
    all(vapply(x, function(p) is.matrix(p) && (is.numeric(p) || all(is.na(p))) && ncol(p) == 2L, TRUE))
}

# Regions are neighbours when their boundaries share at least one vertex
# (exactly equal coordinates). The vertices of all regions are sorted by
# their coordinates; every run of equal vertices links the distinct regions
# in it.
adjacency_of_polygons <- function(polys, nodes, symmetrize) {
  nm <- names(polys)
  nm <- if (is.null(nm)) as.character(seq_along(polys)) else node_key(nm)
  if (anyNA(nm) || any(!nzchar(nm))) stop_arg("network", "as a list of polygons must name every region.")
  regions <- unique(nm)
  pos <- fixed_node_order(regions, nodes)
  xy <- do.call(rbind, lapply(polys, unname))
  region <- rep.int(match(nm, regions), vapply(polys, nrow, 1L))
  ok <- !is.na(xy[, 1]) & !is.na(xy[, 2])
  if (any(is.na(xy[, 1]) != is.na(xy[, 2]))) {
    stop_arg("network", "as a list of polygons must separate pieces by rows that are NA in both columns.")
  }
  if (any(!is.finite(xy[ok, ]))) stop_arg("network", "as a list of polygons must have finite coordinates.")
  x <- xy[ok, 1]
  y <- xy[ok, 2]
  region <- region[ok]
  o <- order(x, y, region)
  x <- x[o]
  y <- y[o]
  region <- region[o]
  # one entry per (vertex, region)
  m <- length(x)
  new_vertex <- c(TRUE, x[-1] != x[-m] | y[-1] != y[-m])
  vertex <- cumsum(new_vertex)
  first <- c(TRUE, new_vertex[-1] | region[-1] != region[-m])
  vertex <- vertex[first]
  region <- region[first]
  # every pair of entries of one vertex: entry k with the entries after it
  # up to the end of its run
  m <- length(vertex)
  run_end <- cumsum(tabulate(vertex, nbins = max(c(vertex, 0L))))[vertex]
  after <- run_end - seq_len(m)
  a <- rep.int(seq_len(m), after)
  b <- sequence(after, from = seq_len(m) + 1L)
  i <- region[a]
  j <- region[b]
  nr <- length(regions)
  pair <- (pmax(i, j) - 1) * nr + pmin(i, j)
  first_pair <- !duplicated(pair)
  out <- if (is.null(nodes)) regions else nodes
  # sharing a vertex is a symmetric relation: `symmetrize` has nothing to do
  symmetric_adjacency(pos[i[first_pair]], pos[j[first_pair]], rep(1, sum(first_pair)), out)
}
