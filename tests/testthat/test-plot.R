# Plots: the network picture of the intercepts, the coefficient paths and the
# cross-validation curve.

fit <- lomvara(y ~ x1 + x2, data = karate_sim, network = karate, node = "node",
               lambda = c(4, 1, 0.25))
# members 5, 10 and 20 without data: their intercepts are interpolated
fit_hidden <- lomvara(y ~ x1, data = karate_sim[-c(5, 10, 20), ], network = karate,
                      node = "node", lambda = c(2, 0.5))
# no covariates, so that lambda = 0 is identified
fit_zero <- lomvara(y ~ 1, data = karate_sim, network = karate, node = "node",
                    lambda = c(4, 1, 0.25, 0))

with_device <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expr
}

test_that("every layout gives one position per node in the unit square, silently", {
  # the default: igraph when installed, else the built-in layout
  expect_silent(res <- with_device(plot(fit, what = "network", s = 1)))
  expect_equal(dim(as.matrix(res[c("x", "y")])), c(34L, 2L))
  if (!requireNamespace("igraph", quietly = TRUE)) {
    expect_error(with_device(plot(fit, what = "network", s = 1, layout = "igraph")), "`layout`.*igraph")
  }
  layouts <- list(spectral = "spectral", igraph = "igraph", fun = function(g) igraph::layout_in_circle(g))
  for (nm in names(layouts)) {
    if (nm != "spectral") skip_if_not_installed("igraph")
    expect_silent(res <- with_device(plot(fit, what = "network", s = 1, layout = layouts[[nm]])))
    expect_identical(res$node, fit$nodes, label = nm)
    expect_true(all(is.finite(c(res$x, res$y)) & c(res$x, res$y) >= 0 & c(res$x, res$y) <= 1),
                label = nm)
    # no two nodes on the same spot
    expect_gt(min(stats::dist(cbind(res$x, res$y))), 1e-3)
  }
  shown <- with_device(withVisible(plot(fit, what = "network", s = 1, layout = "spectral")))
  expect_false(shown$visible)
  expect_s3_class(shown$value, "data.frame")
})

test_that("given coordinates are matched to the nodes by row names and keep their shape", {
  set.seed(2)
  xy <- cbind(stats::runif(34, 0, 10), stats::runif(34, 0, 4))
  rownames(xy) <- fit$nodes
  shuffled <- xy[sample(34), ]
  for (given in list(xy, shuffled, as.data.frame(shuffled), unname(xy))) {
    res <- with_device(plot(fit, what = "network", s = 1, coords = given))
    # an affine map with one scale for both axes: aspect and order are kept
    expect_equal(stats::cor(res$x, xy[, 1]), 1)
    expect_equal(stats::cor(res$y, xy[, 2]), 1)
    expect_equal(diff(range(res$y)) / diff(range(res$x)), diff(range(xy[, 2])) / diff(range(xy[, 1])))
  }
  bad <- list(xy[-1, ], xy[, 1, drop = FALSE], `rownames<-`(xy, paste0("n", 1:34)),
              replace(xy, 1, NA), matrix("a", 34, 2))
  for (b in bad) expect_error(with_device(plot(fit, what = "network", s = 1, coords = b)), "`coords`")
  expect_error(with_device(plot(fit, what = "network", s = 1, coords = xy, layout = "spectral")),
               "`layout`")
})

test_that("the colour scale is centred on the mean intercept of the observed nodes", {
  res <- with_device(plot(fit_hidden, what = "network", s = 0.5, layout = "spectral"))
  sc <- attr(res, "scale")
  alpha <- coef(fit_hidden, s = 0.5)[paste0("(Intercept):", fit_hidden$nodes)]
  expect_equal(res$intercept, unname(alpha))
  expect_identical(res$observed, !fit_hidden$nodes %in% c("5", "10", "20"))
  centre <- mean(alpha[res$observed])
  expect_false(isTRUE(all.equal(centre, mean(alpha))))    # the hidden nodes do not count
  expect_equal(sc$centre, centre)
  # symmetric limits that reach the largest deviation either way
  half <- max(abs(alpha - centre))
  expect_equal(sc$limits, centre + c(-half, half))
  # colours: ramp positions increase with the intercept, the extreme node at an end
  pos <- match(res$colour, sc$ramp)
  expect_false(anyNA(pos))
  expect_true(all(diff(pos[order(res$intercept)]) >= 0))
  far <- which.max(abs(alpha - centre))
  expect_true(pos[far] %in% c(1L, length(sc$ramp)))
  expect_equal(sign(pos[far] - (length(sc$ramp) + 1) / 2), sign(alpha[[far]] - centre))
  # equal deviations either side map to mirrored colours
  s2 <- lomvara:::intercept_scale(c(-1, 1, 3, 5), centre = 2)
  expect_identical(match(s2$col, s2$ramp), c(1L, 34L, 68L, 101L))
  # a palette given by `col` runs from its first colour to its last
  res2 <- with_device(plot(fit, what = "network", s = 1, layout = "spectral", col = c("green", "black")))
  ends <- res2$colour[c(which.min(res2$intercept), which.max(res2$intercept))]
  lows <- grDevices::col2rgb(ends)
  expect_gt(lows["green", 1], lows["green", 2])
})

test_that("the spectral layout follows the network's structure", {
  # a path: the first coordinate, from the Fiedler vector, runs along it, and
  # linked nodes are drawn closer together than the typical pair
  path <- data.frame(from = 1:29, to = 2:30)
  xy <- lomvara:::spectral_layout(network_laplacian(path))
  expect_gt(abs(stats::cor(xy[, 1], 1:30, method = "spearman")), 0.99)
  steps <- sqrt(rowSums(diff(xy)^2))
  expect_lt(max(steps), stats::median(stats::dist(xy)) / 2)
  # components in separate places, isolated nodes included
  two <- rbind(path, data.frame(from = c(31, 32, 33), to = c(32, 33, 31)))
  L <- network_laplacian(two, nodes = 1:36)
  xy <- lomvara:::spectral_layout(L)
  expect_equal(dim(xy), c(36L, 2L))
  box <- function(i) apply(xy[i, , drop = FALSE], 2, range)
  a <- box(1:30)
  b <- box(31:33)
  apart <- a[2, 1] < b[1, 1] || b[2, 1] < a[1, 1] || a[2, 2] < b[1, 2] || b[2, 2] < a[1, 2]
  expect_true(apart)
  expect_gt(min(stats::dist(xy)), 0)
  # nodes with the same neighbours (15, 16, 19, 21, 23 are tied to 33 and 34 only)
  # are drawn apart
  xy <- lomvara:::spectral_layout(network_laplacian(karate))
  expect_gt(min(stats::dist(xy[c(15, 16, 19, 21, 23), ])), 0.01)
})

test_that("the sparse eigenvector solver finds the dense eigenvectors, repeated ones too", {
  # a 25 x 25 grid: the second and third eigenvalues are equal
  g <- 25
  id <- function(i, j) (j - 1) * g + i
  e <- rbind(cbind(id(1:(g - 1), rep(1:g, each = g - 1)), id(2:g, rep(1:g, each = g - 1))),
             cbind(id(rep(1:g, each = g - 1), 1:(g - 1)), id(rep(1:g, each = g - 1), 2:g)))
  L <- network_laplacian(data.frame(from = e[, 1], to = e[, 2]))
  A <- lomvara:::laplacian_adjacency(L)
  d <- Matrix::rowSums(A)
  S <- Matrix::Diagonal(x = 1 / sqrt(d)) %*% A %*% Matrix::Diagonal(x = 1 / sqrt(d))
  v0 <- sqrt(d) / sqrt(sum(d))
  E <- eigen(as.matrix(S), symmetric = TRUE)
  expect_equal(E$values[2], E$values[3])
  # the same two-dimensional subspace: all principal cosines near 1
  same_space <- function(U, V) min(svd(crossprod(qr.Q(qr(U)), qr.Q(qr(V))))$d)
  kr <- lomvara:::krylov_top(S, v0, 2L, max_cols = 400L, tol = 1e-7)
  expect_true(kr$converged)
  expect_gt(same_space(E$vectors[, 2:3], kr$vectors[, 1:2]), 0.999)
  expect_equal(2 * kr$values[1:2] - 1, E$values[2:3], tolerance = 1e-6)
  # inverse iteration from a poor start, in the coordinates of L u = mu D u
  U <- lomvara:::shift_invert_top(A, d, 2L, cbind(1:625, (1:625)^2, sin(1:625), cos(1:625)),
                                  mu_hint = 0.01, tol = 1e-8)
  expect_gt(same_space(E$vectors[, 2:3] / sqrt(d), U), 0.999)
  # a short Krylov run does not converge here, and the layout still gets the
  # eigenvectors through inverse iteration
  expect_false(lomvara:::krylov_top(S, v0, 2L, max_cols = 40L)$converged)
  expect_identical(as.character(lomvara:::choose_sparse_solver(L)), "cholesky")
  expect_gt(same_space(E$vectors[, 2:3] / sqrt(d), lomvara:::layout_eigenvectors(A)), 0.99)
})

test_that("the igraph layout is reproducible and leaves the random stream alone", {
  skip_if_not_installed("igraph")
  set.seed(11)
  before <- .Random.seed
  a <- lomvara:::network_coords(network_laplacian(karate), layout = "igraph")
  expect_identical(.Random.seed, before)
  b <- lomvara:::network_coords(network_laplacian(karate), layout = "igraph")
  expect_identical(a, b)
  expect_error(lomvara:::network_coords(network_laplacian(karate), layout = function(g) 1),
               "`layout`")
})

test_that("node labels: names on small networks, none on large ones, or as given", {
  nodes <- as.character(1:61)
  expect_identical(lomvara:::node_labels(NULL, nodes[1:60]), nodes[1:60])
  expect_null(lomvara:::node_labels(NULL, nodes))
  expect_identical(lomvara:::node_labels(TRUE, nodes), nodes)
  expect_null(lomvara:::node_labels(FALSE, nodes[1:3]))
  expect_identical(lomvara:::node_labels(c("a", "b", "c"), nodes[1:3]), c("a", "b", "c"))
  expect_error(lomvara:::node_labels(c("a", "b"), nodes[1:3]), "`label`")
  expect_silent(with_device(plot(fit, what = "network", s = 1, layout = "spectral",
                                 label = paste0("m", 1:34), main = "Karate", cex = 0.8, lwd = 2)))
})

test_that("the network plot needs a lambda of the path and refuses what it does not use", {
  with_device({
    expect_error(plot(fit, what = "network", layout = "spectral"), "`s`")
    expect_error(plot(fit, what = "network", s = c(1, 4), layout = "spectral"), "`s`")
    expect_error(plot(fit, what = "network", s = 1, layout = "nosuch"), "`layout`")
    expect_error(plot(fit, what = "network", s = 1, xvar = "df"), "`xvar`")
    expect_error(plot(fit, what = "network", s = 1, label_nodes = "1"), "`label_nodes`")
    expect_error(plot(fit, what = "network", s = 1, layout = "spectral", pch = 2), "`pch`")
    expect_error(plot(fit, what = "network", s = 1, layout = "spectral", foo = 2), "plot\\(\\).*`foo`")
    expect_error(plot(fit, what = "nosuch"), "`what`")
  })
  one <- lomvara(y ~ x1, data = karate_sim, network = karate, node = "node", lambda = 1)
  expect_silent(with_device(plot(one, what = "network", layout = "spectral")))
})

test_that("paths are drawn against every xvar without warnings", {
  with_device({
    for (what in c("covariates", "intercepts")) {
      for (xvar in c("lambda", "norm", "dev", "df")) {
        expect_silent(plot(fit, what = what, xvar = xvar))
        expect_silent(plot(fit, what = what, xvar = xvar, label = FALSE))
      }
    }
    expect_silent(plot(fit, what = "intercepts", label_nodes = c("1", "34")))
    expect_silent(plot(fit_hidden, what = "intercepts", label_nodes = "5"))   # a node without data
    expect_silent(plot(fit, main = "Paths", col = "black", lwd = 2, xlab = "log penalty"))
    expect_invisible(plot(fit))
  })
  pos <- lomvara:::path_positions(fit, "norm", "covariates")
  expect_equal(pos$x, colSums(abs(fit$beta)))
  expect_equal(lomvara:::path_positions(fit, "dev", "covariates")$x, fit$dev.ratio)
  expect_equal(lomvara:::path_positions(fit, "df", "intercepts")$x, fit$df)
})

test_that("the intercept paths label the nodes that move most, or those asked for", {
  # member 17's intercept, far from the rest, moves most
  move <- apply(fit$alpha, 1, function(v) diff(range(v)))
  expect_identical(fit$nodes[lomvara:::pick_label_nodes(fit, NULL, TRUE)],
                   names(sort(move, decreasing = TRUE))[1:5])
  expect_identical(fit$nodes[lomvara:::pick_label_nodes(fit, NULL, TRUE)[1]], "17")
  # only observed nodes compete
  moves_hidden <- lomvara:::pick_label_nodes(fit_hidden, NULL, TRUE)
  expect_false(any(fit_hidden$nodes[moves_hidden] %in% c("5", "10", "20")))
  expect_identical(lomvara:::pick_label_nodes(fit, c(34, 1), TRUE), c(34L, 1L))
  expect_identical(lomvara:::pick_label_nodes(fit, NULL, FALSE), integer())
})

test_that("a fit at lambda = 0 is drawn at the left edge of the log-lambda axis", {
  pos <- lomvara:::path_positions(fit_zero, "lambda", "intercepts")
  expect_true(all(is.finite(pos$x)))
  expect_identical(pos$zero, c(FALSE, FALSE, FALSE, TRUE))
  expect_lt(pos$x[4], min(log(fit_zero$lambda[1:3])))
  expect_equal(pos$x[1:3], log(fit_zero$lambda[1:3]))
  with_device({
    expect_silent(plot(fit_zero, what = "intercepts"))
    # the point is inside the plotting window, not cut off
    expect_lt(graphics::par("usr")[1], pos$x[4])
    expect_silent(plot(fit_zero, what = "intercepts", xvar = "df"))
  })
})

test_that("paths refuse unknown arguments and arguments they do not use", {
  with_device({
    expect_error(plot(fit, foo = 1), "unknown argument to plot\\(\\).*`foo`")
    expect_error(plot(fit, "covariates", "lambda", TRUE, NULL, NULL, NULL, NULL, 2), "plot\\(\\)")
    expect_error(plot(fit, s = 1), "`s`")
    expect_error(plot(fit, coords = matrix(0, 34, 2)), "`coords`")
    expect_error(plot(fit, layout = "spectral"), "`layout`")
    expect_error(plot(fit, label_nodes = "1"), "`label_nodes`")
    expect_error(plot(fit, what = "intercepts", label_nodes = "nosuch"), "`label_nodes`")
    expect_error(plot(fit, what = "intercepts", label_nodes = "1", label = FALSE), "`label_nodes`")
    expect_error(plot(fit, xvar = "nosuch"), "`xvar`")
    expect_error(plot(fit, label = NA), "`label`")
  })
})

test_that("the cross-validation curve: every xvar, lambda = 0 kept, unknown arguments refused", {
  cv <- cv_lomvara(y ~ 1, data = karate_sim, network = karate, node = "node",
                   lambda = c(4, 1, 0.25, 0), foldid = rep(1:3, length.out = 34))
  with_device({
    for (xvar in c("lambda", "norm", "dev", "df")) expect_silent(plot(cv, xvar = xvar))
    plot(cv)
    expect_lt(graphics::par("usr")[1], lomvara:::path_positions(cv$lomvara.fit, "lambda", "intercepts")$x[4])
    expect_invisible(plot(cv, main = "CV"))
    expect_error(plot(cv, foo = 1), "plot\\(\\).*`foo`")
    expect_error(plot(cv, xvar = "nosuch"), "`xvar`")
  })
})
