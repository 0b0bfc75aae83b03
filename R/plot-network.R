# The network picture of plot.lomvara(what = "network"): node positions,
# the colour scale of the intercepts and the drawing.

# Node positions, one row per node of the Laplacian `L` (x, y in [0, 1],
# row names the node names), from `coords`, an igraph layout or the
# built-in spectral layout.
network_coords <- function(L, coords = NULL, layout = NULL) {
  nodes <- rownames(L)
  if (!is.null(coords)) {
    if (!is.null(layout)) stop_arg("layout", "cannot be used together with `coords`.")
    xy <- unit_box(check_coords(coords, nodes))
    dimnames(xy) <- list(nodes, c("x", "y"))
    return(xy)
  }
  if (is.null(layout)) layout <- if (has_igraph()) "igraph" else "spectral"
  xy <- if (is.function(layout)) {
    igraph_layout(L, layout)
  } else {
    if (!is.character(layout) || length(layout) != 1L || !layout %in% c("igraph", "spectral")) {
      stop_arg("layout", "must be \"igraph\", \"spectral\", a function of an igraph graph ",
               "returning coordinates, or NULL (igraph when installed, else spectral).")
    }
    switch(layout, igraph = igraph_layout(L), spectral = spectral_layout(L))
  }
  xy <- fill_box(unit_box(xy))
  dimnames(xy) <- list(nodes, c("x", "y"))
  xy
}

# A drawn layout (not given coordinates) may be stretched along its shorter
# side to fill the picture better, by at most a factor 1.6.
fill_box <- function(xy) {
  span <- apply(xy, 2L, function(v) diff(range(v)))
  short <- which.min(span)
  if (span[short] > 0) {
    f <- min(1 / span[short], 1.6)
    mid <- mean(range(xy[, short]))
    xy[, short] <- 0.5 + (xy[, short] - mid) * f
  }
  xy
}

has_igraph <- function() requireNamespace("igraph", quietly = TRUE)

# Given coordinates: a numeric matrix or data frame with two columns and one
# row per node, matched to the nodes by row names when it has them.
check_coords <- function(coords, nodes) {
  if (is.data.frame(coords)) {
    if (ncol(coords) != 2L || !all(vapply(coords, is.numeric, logical(1)))) {
      stop_arg("coords", "must have two numeric columns (x and y), one row per node.")
    }
    rn <- if (.row_names_info(coords) > 0L) rownames(coords)
    coords <- as.matrix(coords)
    rownames(coords) <- rn
  }
  if (!is.matrix(coords) || !is.numeric(coords) || ncol(coords) != 2L) {
    stop_arg("coords", "must have two numeric columns (x and y), one row per node.")
  }
  if (nrow(coords) != length(nodes)) {
    stop_arg("coords", "must have one row per node of the network (", length(nodes), "), not ",
             nrow(coords), ".")
  }
  rn <- rownames(coords)
  if (!is.null(rn)) {
    idx <- match(nodes, rn)
    if (anyNA(idx) || anyDuplicated(rn)) {
      stop_arg("coords", "has row names that are not the node names of the network; missing: ",
               paste(utils::head(nodes[is.na(idx)], 5L), collapse = ", "), ".")
    }
    coords <- coords[idx, , drop = FALSE]
  }
  if (!all(is.finite(coords))) stop_arg("coords", "must be finite numbers.")
  dimnames(coords) <- list(nodes, c("x", "y"))
  coords
}

# Scales a layout into [0, 1]^2 keeping its aspect ratio and centring it.
unit_box <- function(xy) {
  xy <- matrix(as.numeric(xy), ncol = 2L)
  lo <- apply(xy, 2L, min)
  span <- max(apply(xy, 2L, max) - lo)
  if (!is.finite(span) || span == 0) return(matrix(0.5, nrow(xy), 2L))
  xy <- sweep(xy, 2L, lo) / span
  sweep(xy, 2L, (1 - apply(xy, 2L, max)) / 2, "+")
}

# Weighted adjacency of a Laplacian: its off-diagonal entries negated.
laplacian_adjacency <- function(L) {
  A <- -methods::as(methods::as(L, "generalMatrix"), "CsparseMatrix")
  Matrix::diag(A) <- 0
  Matrix::drop0(A)
}

# The upper-triangle edges of a Laplacian: node positions i < j and weights.
laplacian_edges <- function(L) {
  e <- Matrix::summary(methods::as(Matrix::triu(laplacian_adjacency(L), 1L), "TsparseMatrix"))
  e <- e[e$x > 0, , drop = FALSE]
  data.frame(i = e$i, j = e$j, weight = e$x)
}

# A layout by igraph (a force-directed layout unless `fun` is given), drawn
# with a fixed seed so that the picture is the same every time; the
# caller's random number stream is left as it was.
igraph_layout <- function(L, fun = NULL) {
  if (!has_igraph()) stop_arg("layout", "\"igraph\" needs the igraph package, which is not installed.")
  e <- laplacian_edges(L)
  g <- igraph::make_empty_graph(n = nrow(L), directed = FALSE)
  if (nrow(e)) g <- igraph::add_edges(g, rbind(e$i, e$j), weight = e$weight)
  if (is.null(fun)) fun <- igraph::layout_nicely
  xy <- with_seed(1L, fun(g))
  if (!is.matrix(xy) || !is.numeric(xy) || nrow(xy) != nrow(L) || ncol(xy) < 2L ||
      !all(is.finite(xy[, 1:2]))) {
    stop_arg("layout", "must return a numeric matrix with one row per node and two columns.")
  }
  xy[, 1:2, drop = FALSE]
}

with_seed <- function(seed, expr) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = globalenv())
          else rm(".Random.seed", envir = globalenv()))
  set.seed(seed)
  expr
}

# Spectral layout: every connected component is drawn by its degree-
# normalised Laplacian eigenvectors (the generalised eigenvectors of L u =
# mu D u with the two smallest non-zero mu), and the components are packed
# side by side, each in a square whose area grows with its number of nodes.
spectral_layout <- function(L) {
  n <- nrow(L)
  A <- laplacian_adjacency(L)
  comp <- network_components(L)
  groups <- split(seq_len(n), match(comp, unique(comp)))
  groups <- groups[order(-lengths(groups), vapply(groups, `[`, integer(1), 1L))]
  pieces <- lapply(groups, function(g) spread_overlaps(component_layout(A[g, g, drop = FALSE])))
  pack_components(pieces, groups, n)
}

# Layout of one connected component in [0, 1]^2.
component_layout <- function(A) {
  k <- nrow(A)
  if (k == 1L) return(matrix(0.5, 1L, 2L))
  if (k == 2L) return(cbind(c(0, 1), 0.5))
  xy <- layout_eigenvectors(A)
  if (ncol(xy) < 2L || stats::sd(xy[, 2L]) < 1e-12 * stats::sd(xy[, 1L])) {
    # too few directions: spread the second coordinate by the node order
    xy <- cbind(xy[, 1L], (seq_len(k) %% 2) * stats::sd(xy[, 1L]))
  }
  # a fixed sign, so that the picture does not flip with rounding
  xy <- sweep(xy, 2L, sign(colSums(xy^3)) + (colSums(xy^3) == 0), "*")
  unit_box(xy)
}

# The two generalised eigenvectors of L u = mu D u with the smallest
# non-zero mu, for the adjacency A of a connected network of 3 or more nodes:
# dense for small networks, else from S = D^-1/2 A D^-1/2 by a block Krylov
# method or by inverse iteration.
layout_eigenvectors <- function(A) {
  k <- nrow(A)
  d <- Matrix::rowSums(A)
  r <- 1 / sqrt(d)
  S <- Matrix::Diagonal(x = r) %*% A %*% Matrix::Diagonal(x = r)  # D^-1/2 A D^-1/2
  v0 <- sqrt(d) / sqrt(sum(d))                                    # its trivial eigenvector
  if (k <= 400L) {
    ev <- eigen(as.matrix(S), symmetric = TRUE)
    return(ev$vectors[, 2:3, drop = FALSE] * r)
  }
  # Networks with a small spectral gap (meshes, road and spatial networks),
  # on which Krylov methods converge slowly, factor cheaply: there a short
  # Krylov run gives a start and an estimate of the eigenvalue, and inverse
  # iteration with a sparse Cholesky factor finishes. Elsewhere (social
  # networks, whose factor fills in) the gap is large and the Krylov basis
  # converges by itself. The sparse engine's analysis of the fill decides,
  # with limits for one factor used over some dozens of solves (about 160 MB
  # and a few seconds) rather than the engine's for a factor per Newton step.
  solver <- choose_sparse_solver(Matrix::Diagonal(x = d) - A, max_factor_nnz = 2e7,
                                 max_factor_flops = 5e9)
  direct <- identical(as.character(solver), "cholesky")
  kr <- krylov_top(S, v0, 2L, max_cols = if (direct) 40L else 300L)
  if (kr$converged || !direct) kr$vectors[, 1:2, drop = FALSE] * r
  else shift_invert_top(A, d, 2L, kr$vectors * r, 2 - 2 * kr$values[1L])
}

# The `m` largest eigenvectors of the symmetric matrix S orthogonal to its
# known top eigenvector v0, by a block Krylov method with Rayleigh-Ritz
# extraction: on M = (I + S) / 2, whose spectrum is in [0, 1] with v0 at 1,
# the wanted vectors are the next largest. A block of m + 2 start vectors
# (deterministic) finds repeated eigenvalues too, as on square grids, where
# a single Krylov sequence would see one vector of each eigenspace. The basis
# grows until the Ritz vectors' residuals are below `tol` or it has
# `max_cols` columns (fewer for large networks, so that the basis and its
# image stay within about 160 MB). Returns the m + 2 leading Ritz vectors and
# values (of M) and whether the first m converged.
krylov_top <- function(S, v0, m, max_cols = 300L, tol = 1e-4) {
  k <- nrow(S)
  b <- m + 2L
  cols <- min(k - 1L, max_cols, max(40L, floor(1e7 / k)))
  apply_M <- function(Q) 0.5 * (Q + as.matrix(S %*% Q))
  orthonormal <- function(W, Q) {
    for (pass in 1:2) {
      W <- W - v0 %*% crossprod(v0, W)
      if (ncol(Q)) W <- W - Q %*% crossprod(Q, W)
    }
    d <- qr(W, tol = 1e-10)
    qr.Q(d)[, seq_len(d$rank), drop = FALSE]
  }
  Qall <- MQall <- matrix(0, k, cols + b)
  used <- 0L
  # Rayleigh-Ritz on the basis, with T = Q'MQ kept up to date block by block
  ritz <- function() {
    e <- eigen((Tm + t(Tm)) / 2, symmetric = TRUE)
    j <- seq_len(min(b, used))
    Y <- e$vectors[, j, drop = FALSE]
    U <- Qall[, seq_len(used), drop = FALSE] %*% Y
    R <- MQall[, seq_len(used), drop = FALSE] %*% Y[, seq_len(m), drop = FALSE] -
      U[, seq_len(m), drop = FALSE] * rep(e$values[seq_len(m)], each = k)
    list(vectors = U, values = e$values[j], residual = max(sqrt(colSums(R^2))))
  }
  add <- function(Q, MQ) {
    idx <- used + seq_len(ncol(Q))
    C <- crossprod(Qall[, seq_len(used), drop = FALSE], MQ)
    Tm <<- rbind(cbind(Tm, C), cbind(t(C), crossprod(Q, MQ)))
    Qall[, idx] <<- Q
    MQall[, idx] <<- MQ
    used <<- used + ncol(Q)
  }
  Tm <- matrix(0, 0, 0)
  start <- sin(outer(seq_len(k), seq_len(b)) * 1.618 + seq_len(b))
  Q <- orthonormal(start, Qall[, 0L, drop = FALSE])
  MQ <- apply_M(Q)
  add(Q, MQ)
  checked <- 0L
  out <- NULL
  while (used < cols) {
    if (used - checked >= 20L) {
      checked <- used
      out <- ritz()
      if (out$residual < tol) break
    }
    Q <- orthonormal(MQ, Qall[, seq_len(used), drop = FALSE])
    if (!ncol(Q)) break                     # an invariant subspace: exact
    Q <- Q[, seq_len(min(ncol(Q), cols + b - used)), drop = FALSE]
    MQ <- apply_M(Q)
    add(Q, MQ)
  }
  if (is.null(out) || checked != used) out <- ritz()
  list(vectors = out$vectors, values = out$values, converged = out$residual < tol)
}

# The generalised eigenvectors of L u = mu D u (L = D - A) with the m
# smallest non-zero mu, by subspace iteration with the shifted inverse
# (L + sigma D)^-1 D, one sparse Cholesky factor for all steps, from the
# columns of `start`; `mu_hint` is an estimate of the smallest wanted mu,
# which sets the shift (a tenth of it: positive, so the matrix stays
# positive definite, and small, so the wanted vectors converge fast), and
# the shift follows the Ritz values down when they show it too large.
shift_invert_top <- function(A, d, m, start, mu_hint, tol = 1e-4, max_iter = 50L) {
  k <- nrow(A)
  L <- Matrix::Diagonal(x = d) - A
  factor_at <- function(sigma) {
    Matrix::Cholesky(Matrix::forceSymmetric(L + Matrix::Diagonal(x = sigma * d)),
                     perm = TRUE, LDL = FALSE)
  }
  sigma <- max(0.1 * mu_hint, 1e-8)
  fac <- factor_at(sigma)
  # the constant vector is the trivial eigenvector (mu = 0); D-orthogonal to it
  deflate <- function(X) X - matrix(colSums(d * X) / sum(d), k, ncol(X), byrow = TRUE)
  X <- deflate(start)
  for (it in seq_len(max_iter)) {
    X <- deflate(as.matrix(Matrix::solve(fac, d * X)))
    # Rayleigh-Ritz for the pencil (X'LX, X'DX)
    R <- chol(crossprod(X, d * X))
    Ri <- backsolve(R, diag(ncol(X)))
    e <- eigen(crossprod(Ri, crossprod(X, as.matrix(L %*% X))) %*% Ri, symmetric = TRUE)
    ord <- order(e$values)
    X <- X %*% (Ri %*% e$vectors[, ord, drop = FALSE])
    mu <- e$values[ord]
    U <- X[, seq_len(m), drop = FALSE]
    res <- as.matrix(L %*% U) - (d * U) * rep(mu[seq_len(m)], each = k)
    if (max(sqrt(colSums(res^2)) / sqrt(colSums((d * U)^2))) < tol) break
    # a start far from the wanted vectors overestimates mu: once the Ritz
    # values show a much smaller one, a new factor at a smaller shift
    # restores fast convergence
    if (0.1 * mu[1L] < sigma / 4) {
      sigma <- max(0.1 * mu[1L], 1e-8)
      fac <- factor_at(sigma)
    }
  }
  X[, seq_len(m), drop = FALSE]
}

# Nodes with (nearly) the same neighbours land on the same spot in a
# spectral layout. Points closer than a minimum distance are pushed apart a
# little, in a few rounds; coincident points first get distinct positions on
# a small circle, by their order, so that the result is deterministic.
spread_overlaps <- function(xy, rounds = 30L) {
  k <- nrow(xy)
  if (k < 2L) return(xy)
  dmin <- 0.6 / sqrt(k)
  key <- paste(round(xy[, 1L] / dmin * 50), round(xy[, 2L] / dmin * 50))
  dup <- stats::ave(seq_len(k), key, FUN = seq_along)
  size <- stats::ave(seq_len(k), key, FUN = length)
  ang <- 2 * pi * (dup - 1) / size
  move <- size > 1
  xy[move, ] <- xy[move, ] + 0.3 * dmin * cbind(cos(ang[move]), sin(ang[move]))
  if (k > 1500L) return(unit_box(xy))
  for (r in seq_len(rounds)) {
    dx <- outer(xy[, 1L], xy[, 1L], "-")
    dy <- outer(xy[, 2L], xy[, 2L], "-")
    d <- sqrt(dx^2 + dy^2)
    close <- d < dmin & d > 0
    if (!any(close)) break
    push <- ifelse(close, (dmin - d) / (2 * d), 0)
    xy <- xy + 0.5 * cbind(rowSums(push * dx), rowSums(push * dy))
  }
  unit_box(xy)
}

# Places the components' layouts (each in [0, 1]^2) in rows: the largest
# first, each in a square of side sqrt(nodes), with a gap between squares.
pack_components <- function(pieces, groups, n) {
  side <- sqrt(lengths(groups))
  width <- max(side[1L], sqrt(sum((side + 0.5)^2)) * 1.3)
  out <- matrix(0, n, 2L)
  x <- 0
  y <- 0
  row_height <- 0
  for (i in seq_along(pieces)) {
    s <- side[i]
    if (x > 0 && x + s > width) {
      y <- y - row_height - 0.5
      x <- 0
      row_height <- 0
    }
    # shrink the square a little so that neighbouring components stay apart
    inner <- if (s > 1) s * 0.9 else 0
    out[groups[[i]], ] <- cbind(x + (s - inner) / 2 + pieces[[i]][, 1L] * inner,
                                y - (s - inner) / 2 - (1 - pieces[[i]][, 2L]) * inner)
    x <- x + s + 0.5
    row_height <- max(row_height, s)
  }
  out
}

# The diverging colour scale of the intercepts: centred on `centre`, running
# over the largest deviation from it either way, so that equal deviations
# above and below get equally strong colours.
#   palette: colours from the low to the high end (interpolated).
intercept_scale <- function(values, centre, palette = NULL, ncol = 101L) {
  ramp <- if (is.null(palette)) grDevices::hcl.colors(ncol, "Blue-Red 3")
          else grDevices::colorRampPalette(palette)(ncol)
  half <- max(abs(values - centre), na.rm = TRUE)
  if (!is.finite(half) || half == 0) half <- 1
  pos <- round((values - centre) / half * (ncol - 1L) / 2) + (ncol + 1L) / 2
  list(col = ramp[pos], ramp = ramp, centre = centre, limits = centre + c(-half, half))
}

# Draws the network: edges, nodes coloured by `value`, labels, legend.
#   xy: node positions in [0, 1]^2; observed: logical per node.
draw_network <- function(L, xy, value, observed, label, args) {
  n <- nrow(xy)
  sc <- intercept_scale(value, mean(value[observed]), args$col)
  size <- if (is.null(args$cex)) 1 else args$cex
  labels <- node_labels(label, rownames(xy))
  node_cex <- size * if (!is.null(labels)) max(1.6, 3.2 - 0.03 * n) else max(0.35, 2.2 - 0.45 * log10(n))
  title_args <- args[setdiff(names(args), c("col", "cex", "lwd"))]

  # no axes: narrow margins, with room for a title
  op <- graphics::par(mar = c(0.5, 0.5, if (is.null(args$main)) 0.5 else 2.5, 0.5))
  on.exit(graphics::par(op))
  graphics::plot.new()
  # room on the right for the colour bar and its labels
  graphics::plot.window(xlim = c(-0.04, 1.32), ylim = c(-0.04, 1.04), asp = 1)
  do.call(graphics::title, title_args)

  e <- laplacian_edges(L)
  if (nrow(e)) {
    w <- e$weight / max(e$weight)
    lwd <- (if (is.null(args$lwd)) 1 else args$lwd) * (0.6 + 1.4 * w)
    graphics::segments(xy[e$i, 1L], xy[e$i, 2L], xy[e$j, 1L], xy[e$j, 2L],
                       col = "grey78", lwd = lwd)
  }
  pch <- ifelse(observed, 21L, 22L)
  border <- if (n > 2000L) NA else "grey25"
  graphics::points(xy[, 1L], xy[, 2L], pch = pch, bg = sc$col, col = border,
                   cex = ifelse(observed, node_cex, 0.85 * node_cex), lwd = 0.8)
  if (!is.null(labels)) {
    dark <- colour_is_dark(sc$col)
    graphics::text(xy[, 1L], xy[, 2L], labels, cex = min(0.75, node_cex * 0.3) * size,
                   col = ifelse(dark, "white", "black"))
  }
  colour_bar(sc, any(!observed))
  sc
}

node_labels <- function(label, nodes) {
  if (is.null(label)) return(if (length(nodes) <= 60L) nodes)
  if (is.logical(label) && length(label) == 1L && !is.na(label)) return(if (label) nodes)
  if ((is.character(label) || is.numeric(label)) && length(label) == length(nodes)) {
    return(as.character(label))
  }
  stop_arg("label", "must be TRUE, FALSE, NULL (labels for networks of at most 60 nodes) or ",
           "a vector of one label per node.")
}

colour_is_dark <- function(col) {
  rgb <- grDevices::col2rgb(col) / 255
  (0.299 * rgb[1L, ] + 0.587 * rgb[2L, ] + 0.114 * rgb[3L, ]) < 0.45
}

# The colour bar at the right of the network, with ticks on the intercept
# scale and the common level marked; below it the key of the node shapes.
colour_bar <- function(sc, unobserved) {
  x0 <- 1.12
  x1 <- 1.16
  y0 <- 0.25
  y1 <- 0.85
  nb <- length(sc$ramp)
  ys <- seq(y0, y1, length.out = nb + 1L)
  graphics::rect(x0, ys[-(nb + 1L)], x1, ys[-1L], col = sc$ramp, border = NA)
  graphics::rect(x0, y0, x1, y1, border = "grey40")
  at <- pretty(sc$limits, n = 5)
  at <- at[at >= sc$limits[1L] & at <= sc$limits[2L]]
  yat <- y0 + (at - sc$limits[1L]) / diff(sc$limits) * (y1 - y0)
  graphics::segments(x1, yat, x1 + 0.012, yat, col = "grey40")
  graphics::text(x1 + 0.018, yat, format(at), adj = c(0, 0.5), cex = 0.7)
  ymid <- (y0 + y1) / 2
  graphics::segments(x0 - 0.012, ymid, x0, ymid, lwd = 1.5)
  graphics::text(x0 - 0.016, ymid, "mean", adj = c(1, 0.5), cex = 0.6)
  graphics::text((x0 + x1) / 2, y1 + 0.05, "intercept", cex = 0.75)
  key_y <- y0 - c(0.08, 0.14)
  keys <- if (unobserved) 1:2 else 1L
  graphics::points(rep(x0 + 0.01, length(keys)), key_y[keys], pch = c(21, 22)[keys],
                   bg = "grey85", col = "grey25", cex = 1.1)
  graphics::text(rep(x0 + 0.035, length(keys)), key_y[keys], c("data", "no data")[keys],
                 adj = c(0, 0.5), cex = 0.7)
}
