# Fixtures: a weighted 4-node network a-b (2), b-c (1) with d isolated, and
# its Laplacian.
abcd_adjacency <- function() {
  A <- matrix(0, 4, 4, dimnames = list(letters[1:4], letters[1:4]))
  A["a", "b"] <- A["b", "a"] <- 2
  A["b", "c"] <- A["c", "b"] <- 1
  A
}
dense_laplacian <- function(A) {
  L <- diag(rowSums(A), nrow(A)) - A
  dimnames(L) <- dimnames(A)
  L
}
as_dense <- function(L) as.matrix(L)

test_that("every representation of a network gives the same Laplacian", {
  A <- abcd_adjacency()
  expected <- dense_laplacian(A)
  reps <- list(
    matrix = list(A),
    sparse = list(Matrix::Matrix(A, sparse = TRUE)),
    symmetric_sparse = list(Matrix::forceSymmetric(Matrix::Matrix(A, sparse = TRUE))),
    edges = list(data.frame(from = c("a", "b"), to = c("b", "c"), weight = c(2, 1)), letters[1:4]),
    laplacian = list(network_laplacian(A)),
    nb = list(structure(list(2L, c(1L, 3L), 2L, 0L), class = "nb", region.id = letters[1:4])),
    listw = list(structure(list(style = "B", weights = list(2, c(2, 1), 1, NULL),
                                neighbours = structure(list(2L, c(1L, 3L), 2L, 0L), class = "nb",
                                                       region.id = letters[1:4])),
                           class = c("listw", "nb"))),
    plain_list = list(list(a = "b", b = c("a", "c"), c = "b", d = character())),
    plain_positions = list(list(a = 2, b = c(1, 3), c = 2, d = NULL)),
    sgbp = list(structure(list(1:2, 1:3, 2:3, 4L), class = "sgbp", region.id = letters[1:4],
                          ncol = 4L, predicate = "intersects"))
  )
  for (nm in names(reps)) {
    r <- reps[[nm]]
    L <- network_laplacian(r[[1]], nodes = if (length(r) > 1L) r[[2]])
    expect_s4_class(L, "dsCMatrix")
    # binary representations give b-a weight 1
    want <- if (nm %in% c("nb", "plain_list", "plain_positions", "sgbp")) dense_laplacian((A > 0) * 1) else expected
    expect_equal(as_dense(L), want, info = nm)
  }
  skip_if_not_installed("igraph")
  g <- igraph::graph_from_adjacency_matrix(A, mode = "undirected", weighted = TRUE)
  expect_equal(as_dense(network_laplacian(g)), expected)
})

test_that("edge lists are read by column name, by position otherwise", {
  expected <- dense_laplacian(abcd_adjacency()[1:3, 1:3])
  cases <- list(
    "weight first" = data.frame(weight = c(2, 1), from = c("a", "b"), to = c("b", "c")),
    "to before from" = data.frame(to = c("b", "c"), weight = c(2, 1), from = c("a", "b")),
    "source/target" = data.frame(target = c("b", "c"), source = c("a", "b"), weight = c(2, 1)),
    "upper case" = data.frame(From = c("a", "b"), To = c("b", "c"), Weight = c(2, 1)),
    "only weight named" = data.frame(weight = c(2, 1), u = c("a", "b"), v = c("b", "c")),
    "positions" = data.frame(u = c("a", "b"), v = c("b", "c"), w = c(2, 1)),
    "square named matrix" = cbind(from = c(1, 2), to = c(2, 3), weight = c(2, 1))[c(1, 2, 2), ][-3, ],
    "character matrix" = cbind(c("a", "b"), c("b", "c"))
  )
  for (nm in names(cases)) {
    L <- network_laplacian(cases[[nm]])
    want <- expected
    if (nm == "square named matrix") dimnames(want) <- list(c("1", "2", "3"), c("1", "2", "3"))
    if (nm == "character matrix") want <- dense_laplacian((abcd_adjacency()[1:3, 1:3] > 0) * 1)
    expect_equal(as_dense(L), want, info = nm)
  }
  # a named 2 x 2 matrix is an edge list, not an adjacency matrix
  expect_equal(dim(network_laplacian(cbind(from = c(1, 2), to = c(2, 3)))), c(3L, 3L))
})

test_that("extra edge-list columns are ignored with a message naming them", {
  edges <- data.frame(from = c("a", "b"), to = c("b", "c"), weight = c(2, 1), year = 2020, w = 5)
  expect_message(L <- network_laplacian(edges), "`year`, `w` ignored")
  expect_equal(as_dense(L), dense_laplacian(abcd_adjacency()[1:3, 1:3]))
  expect_error(network_laplacian(data.frame(from = "a", b = "c")), "`network`.*`from` but not its partner")
  expect_error(network_laplacian(data.frame(weight = 1, a = 1, b = 2, c = 3)), "`network`.*besides `weight`")
  expect_error(network_laplacian(data.frame(a = 1, b = 2, c = 3, d = 4)), "`network`.*two columns")
})

test_that("edges listed in both directions are read once, partial repeats are added with a warning", {
  one_way <- data.frame(from = c(1, 2, 3), to = c(2, 3, 4), weight = c(1, 2, 3))
  both <- rbind(one_way, data.frame(from = one_way$to, to = one_way$from, weight = one_way$weight))
  expect_message(L <- network_laplacian(both), "both directions")
  expect_equal(as_dense(L), as_dense(network_laplacian(one_way)))
  # two of the three pairs repeated, once reversed and once in the same direction
  partial <- rbind(one_way, data.frame(from = c(2, 2), to = c(1, 3), weight = c(1, 2)))
  expect_warning(L <- network_laplacian(partial), "lists 2 pair\\(s\\) of nodes more than once")
  expect_equal(unname(-as_dense(L)[cbind(c(1, 2, 3), c(2, 3, 4))]), c(2, 4, 3))
  # both directions with different weights: a directed network
  skew <- both
  skew$weight[4] <- 10
  expect_error(network_laplacian(skew), "`network`.*different weights.*symmetrize")
  expect_equal(-as_dense(network_laplacian(skew, symmetrize = "max"))["1", "2"], 10)
  expect_equal(-as_dense(network_laplacian(skew, symmetrize = "min"))["1", "2"], 1)
  expect_equal(-as_dense(network_laplacian(skew, symmetrize = "mean"))["1", "2"], 5.5)
})

test_that("directed networks are refused without symmetrize and combined by its rule", {
  set.seed(3)
  n <- 7
  D <- matrix(stats::rbinom(n * n, 1, 0.4) * stats::runif(n * n, 0.5, 2), n, n)
  diag(D) <- 0
  dimnames(D) <- list(letters[1:n], letters[1:n])
  rules <- list(max = pmax(D, t(D)), min = pmin(D, t(D)), mean = (D + t(D)) / 2)
  inputs <- list(dense = D, sparse = Matrix::Matrix(D, sparse = TRUE),
                 edges = data.frame(from = rownames(D)[row(D)[D > 0]], to = colnames(D)[col(D)[D > 0]],
                                    weight = D[D > 0]))
  # an undirected edge list adds the weights of a pair listed twice
  expect_warning(L <- network_laplacian(inputs$edges, nodes = letters[1:n]), "more than once")
  expect_equal(as_dense(L), dense_laplacian(D + t(D)))
  for (inp in names(inputs)) {
    if (inp != "edges") {
      expect_error(network_laplacian(inputs[[inp]], nodes = letters[1:n]), "`network`.*symmetrize", info = inp)
    }
    for (rule in names(rules)) {
      L <- suppressMessages(network_laplacian(inputs[[inp]], nodes = letters[1:n], symmetrize = rule))
      expect_equal(as_dense(L), dense_laplacian(rules[[rule]]), info = paste(inp, rule))
    }
  }
  # a symmetric network is the same under every rule
  A <- abcd_adjacency()
  for (rule in names(rules)) {
    expect_equal(as_dense(network_laplacian(A, symmetrize = rule)), dense_laplacian(A))
  }
  expect_error(network_laplacian(A, symmetrize = "sum"), "`symmetrize` must be one of")
  skip_if_not_installed("igraph")
  g <- igraph::graph_from_adjacency_matrix(D, mode = "directed", weighted = TRUE)
  expect_error(network_laplacian(g), "`network` is a directed graph.*symmetrize")
  expect_equal(as_dense(network_laplacian(g, symmetrize = "min")), dense_laplacian(rules$min))
})

test_that("nb lists keep isolated nodes and need symmetrize when asymmetric", {
  nb <- structure(list(c(2L, 3L), 1L, 1L, 0L, 4L), class = "nb",
                  region.id = c(10, 20, 30, 1e5, 50))
  expect_error(network_laplacian(nb), "`network`.*symmetrize")   # 5 -> 4 but not 4 -> 5
  L <- network_laplacian(nb, symmetrize = "max")
  expect_equal(rownames(L), c("10", "20", "30", "100000", "50"))
  expect_equal(unname(Matrix::diag(L)), c(2, 1, 1, 1, 1))
  expect_equal(unname(Matrix::diag(network_laplacian(nb, symmetrize = "min"))), c(2, 1, 1, 0, 0))
  # reordered by nodes, numbers matched by value
  L2 <- network_laplacian(nb, nodes = c(50, 1e5, 30, 20, 10), symmetrize = "max")
  expect_equal(as_dense(L2), as_dense(L)[5:1, 5:1])
  bad <- list(
    list(structure(list(c(0L, 2L), 1L), class = "nb"), "0 only alone"),
    list(structure(list(3L, 1L), class = "nb"), "positions \\(1 to 2\\)"),
    list(structure(list(2L, 1L), class = "nb", region.id = "a"), "name every node once"),
    list(structure(list(2L, 1L), class = "nb", region.id = c("a", "a")), "distinct node names"),
    list(structure(list(2L, 1L), class = "sgbp", ncol = 5L), "relate a set of geometries to itself"),
    list(list(a = "b", b = "z"), "not nodes of the list: z"),
    list(list(1, list(2)), "vector of neighbours")
  )
  for (b in bad) expect_error(network_laplacian(b[[1]]), paste0("`network`.*", b[[2]]))
  expect_error(network_laplacian(nb, nodes = 1:5, symmetrize = "max"), "`nodes` must be the node names")
})

test_that("row-standardised spatial weights are symmetrised by their mean, with a message", {
  # a path 1 - 2 - 3 - 4 plus 1 - 3: degrees 2, 2, 3, 1
  nbl <- list(c(2L, 3L), c(1L, 3L), c(1L, 2L, 4L), 3L)
  nb <- structure(nbl, class = "nb", region.id = as.character(1:4))
  w <- lapply(nbl, function(v) rep(1 / length(v), length(v)))
  lw <- structure(list(style = "W", neighbours = nb, weights = w), class = c("listw", "nb"))
  W <- matrix(0, 4, 4)
  for (i in 1:4) W[i, nbl[[i]]] <- w[[i]]
  dimnames(W) <- list(as.character(1:4), as.character(1:4))
  expect_message(L <- network_laplacian(lw), "style \"W\".*mean")
  expect_equal(as_dense(L), dense_laplacian((W + t(W)) / 2))
  expect_equal(as_dense(network_laplacian(lw, symmetrize = "max")), dense_laplacian(pmax(W, t(W))))
  # binary weights of a symmetric relation are taken as they are, silently
  lb <- lw
  lb$style <- "B"
  lb$weights <- lapply(nbl, function(v) rep(1, length(v)))
  expect_silent(L <- network_laplacian(lb))
  expect_equal(as_dense(L), dense_laplacian((W > 0) * 1))
  # an asymmetric relation is refused whatever the style
  la <- lw
  la$neighbours[[4]] <- 0L
  la$weights[[4]] <- numeric()
  expect_error(network_laplacian(la), "`network`.*symmetric neighbour relation.*symmetrize")
  lw$weights[[1]] <- 1
  expect_error(network_laplacian(lw), "`network`.*one finite, non-negative weight for every neighbour")
})

test_that("polygons are neighbours when they share a vertex", {
  sq <- function(x, y) cbind(c(x, x + 1, x + 1, x), c(y, y, y + 1, y + 1))
  polys <- list(a = sq(0, 0), b = sq(1, 0),      # share an edge
                c = sq(2, 1),                     # shares one corner with b
                d = rbind(sq(5, 5), NA, sq(3, 2)),  # two pieces; the second touches c
                e = sq(8, 8),                     # isolated
                b = sq(1, -1))                    # more of b, touching a at (1, 0)
  L <- network_laplacian(polys)
  A <- matrix(0, 5, 5, dimnames = list(letters[1:5], letters[1:5]))
  A["a", "b"] <- A["b", "c"] <- A["c", "d"] <- 1
  expect_equal(as_dense(L), dense_laplacian(A + t(A)))
  # near-coincident vertices are not shared
  expect_equal(sum(Matrix::diag(network_laplacian(list(p = sq(0, 0), q = sq(1 + 1e-9, 0))))), 0)
  expect_error(network_laplacian(list(p = cbind(c(0, NA), c(0, 1)))), "`network`.*NA in both columns")
})

test_that("polygon neighbours match mgcv's Markov random field penalty", {
  skip_if_not_installed("mgcv")
  suppressPackageStartupMessages(requireNamespace("mgcv"))
  env <- new.env()
  utils::data("columb", "columb.polys", package = "mgcv", envir = env)
  sm <- mgcv::smoothCon(mgcv::s(district, bs = "mrf", xt = list(polys = env$columb.polys)),
                        data = env$columb, knots = NULL, scale.penalty = FALSE)[[1]]
  S <- sm$S[[1]]
  L <- network_laplacian(env$columb.polys)
  expect_equal(as_dense(L)[rownames(S), colnames(S)], S)
})

test_that("numeric node names are matched by value, never in scientific notation", {
  key <- lomvara:::node_key
  cases <- list(
    list(1e5, "100000"), list(100000L, "100000"), list(-0, "0"), list(1e15, "1000000000000000"),
    list(factor(1e5), "100000"), list(factor("007"), "007"), list(0.5, "0.5"), list("1e+05", "1e+05"),
    list(c(2, NA), c("2", NA))
  )
  for (cs in cases) expect_identical(key(cs[[1]]), cs[[2]], info = format(cs[[1]]))
  edges <- data.frame(from = c(1e5, 2e5), to = c(2e5, 3e5))
  L <- network_laplacian(edges, nodes = c("100000", "200000", "300000", "400000"))
  expect_equal(rownames(L), c("100000", "200000", "300000", "400000"))
  expect_equal(unname(Matrix::diag(L)), c(1, 2, 1, 0))
  expect_equal(rownames(network_laplacian(edges)), c("100000", "200000", "300000"))
  A <- matrix(c(0, 1, 1, 0), 2, dimnames = list(c("100000", "5"), c("100000", "5")))
  expect_equal(rownames(network_laplacian(A, nodes = c(5, 1e5))), c("5", "100000"))
  expect_error(network_laplacian(edges, nodes = c(1e5, 100000)), "`nodes`.*repeated: 100000")
})

test_that("self-loops are dropped and edge-list nodes sort as numbers", {
  L <- network_laplacian(cbind(c(10, 2, 2), c(2, 9, 2)))
  expect_equal(rownames(L), c("2", "9", "10"))
  expect_equal(unname(Matrix::diag(L)), c(2, 1, 1))
  A <- path_adjacency(3)
  A[2, 2] <- 5
  expect_equal(as.matrix(network_laplacian(A)), as.matrix(network_laplacian(path_adjacency(3))))
})

test_that("the Laplacian is a valid symmetric matrix that stores no zeros", {
  inputs <- list(edges = data.frame(from = c(1, 2, 5), to = c(2, 3, 5)),
                 matrix = abcd_adjacency(), empty = matrix(0, 3, 3))
  for (nm in names(inputs)) {
    L <- network_laplacian(inputs[[nm]], nodes = if (nm == "edges") 1:5)
    expect_true(methods::validObject(L), info = nm)
    expect_false(any(L@x == 0), info = nm)
    expect_equal(unname(Matrix::rowSums(L)), rep(0, nrow(L)), info = nm)
  }
})

test_that("the bundled karate club network has 34 nodes and 78 ties", {
  L <- network_laplacian(karate)
  expect_equal(dim(L), c(34L, 34L))
  expect_equal(sum(Matrix::diag(L)) / 2, 78)
  expect_equal(unname(Matrix::diag(L)[c(1, 34)]), c(16, 17))
  expect_equal(unname(Matrix::rowSums(L)), rep(0, 34))
})

test_that("sub-Laplacians and blocks equal Matrix's subsetting", {
  set.seed(11)
  n <- 30
  L0 <- network_laplacian(random_laplacian(n, 0.2))
  dimnames(L0) <- list(paste0("v", 1:n), paste0("v", 1:n))
  keep <- sample(n, 12)
  inputs <- list(symmetric = L0, general = methods::as(L0, "generalMatrix"),
                 triplet = methods::as(L0, "TsparseMatrix"), lower = Matrix::forceSymmetric(L0, "L"))
  for (nm in names(inputs)) {
    S <- lomvara:::sub_laplacian(inputs[[nm]], keep)
    expect_s4_class(S, "dsCMatrix")
    expect_equal(as.matrix(S), as.matrix(L0[keep, keep]), info = nm)
    B <- lomvara:::laplacian_blocks(inputs[[nm]], keep, setdiff(1:n, keep))
    expect_equal(as.matrix(B), as.matrix(L0[keep, setdiff(1:n, keep)]), info = nm)
  }
  expect_equal(as.matrix(lomvara:::sub_laplacian(L0, rownames(L0)[keep])), as.matrix(L0[keep, keep]))
  expect_equal(as.matrix(lomvara:::sub_laplacian(L0, seq_len(n) %in% keep)),
               as.matrix(L0[sort(keep), sort(keep)]))
  expect_equal(dim(lomvara:::sub_laplacian(L0, integer())), c(0L, 0L))
  for (bad in list(c(1, 1), 0, n + 1, "nosuch", NA)) {
    expect_error(lomvara:::sub_laplacian(L0, bad), "`keep` must be distinct positions or names")
  }
})

test_that("components are found, isolated nodes included", {
  L <- network_laplacian(cbind(c(1, 3, 4), c(2, 4, 5)), nodes = 1:6)
  expect_equal(lomvara:::network_components(L), c(1, 1, 2, 2, 2, 3))
  # against reachability by repeated multiplication on a sparse random graph
  set.seed(5)
  A <- -random_laplacian(40, 0.04)
  diag(A) <- 0
  R <- diag(40) + (A > 0)
  for (k in 1:6) R <- (R %*% R > 0) * 1
  comp <- lomvara:::network_components(network_laplacian(A))
  expect_equal(outer(comp, comp, "=="), R > 0)
})

test_that("k-nearest-neighbour and distance networks match a dense search", {
  set.seed(2)
  clouds <- list(
    plane = cbind(stats::runif(200), stats::runif(200)),
    skewed = cbind(stats::runif(150), stats::runif(150)^4, stats::rnorm(150)),
    line = stats::rexp(80),
    lattice = as.matrix(expand.grid(1:6, 1:5)),       # many ties
    repeats = rbind(matrix(0, 5, 2), cbind(stats::runif(40), stats::runif(40))),
    # a tight cluster and far outliers: small cells, and wide searches
    clustered = rbind(matrix(stats::rnorm(600, sd = 0.01), ncol = 2), cbind(c(10, -7, 3), c(2, 9, -12)))
  )
  for (nm in names(clouds)) {
    x <- as.matrix(clouds[[nm]])
    n <- nrow(x)
    D <- as.matrix(stats::dist(x))
    for (k in c(1, 4, 9)) {
      # the k nearest, ties to the point listed first
      ref <- t(vapply(seq_len(n), function(i) {
        d <- D[i, ]
        d[i] <- Inf
        r <- numeric(n)
        r[order(d, seq_len(n))[seq_len(k)]] <- 1
        r
      }, numeric(n)))
      A <- knn_network(x, k = k, symmetrize = "none")
      expect_equal(unname(as.matrix(A)), ref, info = paste(nm, k))
      expect_equal(unname(as.matrix(knn_network(x, k = k))), pmax(ref, t(ref)), info = paste(nm, k))
      expect_equal(unname(as.matrix(knn_network(x, k = k, symmetrize = "min"))), pmin(ref, t(ref)))
    }
    for (radius in stats::quantile(D[upper.tri(D)], c(0.01, 0.2))) {
      ref <- unname(D <= radius) * 1
      diag(ref) <- 0
      expect_equal(unname(as.matrix(distance_network(x, radius))), ref, info = paste(nm, radius))
    }
  }
  xy <- data.frame(x = c(0, 1, 3), y = 0, row.names = c("p", "q", "r"))
  L <- network_laplacian(knn_network(xy, k = 1))
  expect_equal(rownames(L), c("p", "q", "r"))
  expect_equal(unname(Matrix::diag(L)), c(1, 2, 1))
  expect_equal(unname(Matrix::diag(network_laplacian(distance_network(xy, 1.5)))), c(1, 1, 0))
  expect_error(network_laplacian(knn_network(xy, 1, symmetrize = "none")), "symmetrize")
})

test_that("point networks check their arguments", {
  xy <- cbind(c(0, 1, 2), c(0, 0, 0))
  cases <- list(
    list(quote(knn_network(xy, k = 3)), "`k` must be a single whole number between 1 and 2"),
    list(quote(knn_network(xy, k = 1.5)), "`k`"),
    list(quote(knn_network(xy)), "`k` is missing"),
    list(quote(knn_network(xy[1, , drop = FALSE], k = 1)), "`coords`.*two points"),
    list(quote(knn_network(xy, 1, symmetrize = "both")), "`symmetrize`"),
    list(quote(knn_network(replace(xy, 1, NA), k = 1)), "`coords`.*NA"),
    list(quote(knn_network(data.frame(a = 1:3, b = letters[1:3]), k = 1)), "`coords`.*not numeric: `b`"),
    list(quote(knn_network("a", k = 1)), "`coords`"),
    list(quote(distance_network(xy, radius = 0)), "`radius` must be a positive number"),
    list(quote(distance_network(xy, radius = -1)), "`radius`"),
    list(quote(distance_network(xy)), "`radius` is missing"),
    list(quote(distance_network(matrix(numeric(), 0, 2), 1)), "`coords`.*at least one point")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("bad networks are refused with errors naming the argument", {
  asym <- matrix(c(0, 1, 0, 0), 2)
  neg <- matrix(c(0, -1, -1, 0), 2) + diag(c(2, 0))
  withna <- matrix(c(0, NA, NA, 0), 2)
  cases <- list(
    list(asym, "symmetric"), list(neg, "non-negative"), list(withna, "NA"),
    list(matrix(0, 3, 4), "square"), list("a", "adjacency"),
    list(data.frame(a = 1, b = 2, w = -1), "non-negative"),
    list(data.frame(a = 1, b = 2, w = "x"), "numeric edge weights"),
    list(data.frame(a = c(1, NA), b = 2), "NA node names"),
    list(data.frame(a = TRUE, b = FALSE), "node names \\(character, numeric or factor\\)"),
    list(matrix(0, 0, 0), "at least one node"),
    list(data.frame(a = 0.1 + 0.2, b = 0.3), "differ beyond 15 significant digits"),
    list(list(), "at least one node")
  )
  for (cs in cases) expect_error(network_laplacian(cs[[1]]), paste0("`network`.*", cs[[2]]))
  expect_error(network_laplacian(cbind(1, 2), nodes = c(1, 1)), "`nodes`")
  expect_error(network_laplacian(cbind(1, 3), nodes = 1:2), "`nodes`.*missing: 3")
})

test_that("lomvara() fits on polygons and point networks as on their Laplacians", {
  skip_if_not_installed("mgcv")
  env <- new.env()
  utils::data("columb", "columb.polys", package = "mgcv", envir = env)
  d <- env$columb
  xy <- as.matrix(d[, c("x", "y")])
  rownames(xy) <- d$district
  for (net in list(env$columb.polys, knn_network(xy, k = 4), distance_network(xy, radius = 1))) {
    f1 <- lomvara(crime ~ income, data = d, network = net, node = "district", lambda = 1)
    f2 <- lomvara(crime ~ income, data = d, network = network_laplacian(net), node = "district", lambda = 1)
    expect_equal(coef(f1), coef(f2))
    expect_equal(rownames(f1$alpha), rownames(network_laplacian(net)))
  }
})
