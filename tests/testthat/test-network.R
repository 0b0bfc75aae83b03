test_that("every representation of a network gives the same Laplacian", {
  A <- matrix(0, 4, 4, dimnames = list(letters[1:4], letters[1:4]))
  A["a", "b"] <- A["b", "a"] <- 2
  A["b", "c"] <- A["c", "b"] <- 1
  expected <- diag(rowSums(A)) - A
  dimnames(expected) <- dimnames(A)
  edges <- data.frame(from = c("a", "c", "b"), to = c("b", "b", "a"), w = c(1, 1, 1))
  reps <- list(
    matrix = A,
    sparse = Matrix::Matrix(A, sparse = TRUE),
    edges = edges,                         # a-b twice: weights add up to 2
    laplacian = network_laplacian(A)
  )
  for (nm in names(reps)) {
    L <- network_laplacian(reps[[nm]], nodes = if (nm == "edges") letters[1:4])
    expect_equal(as.matrix(L), expected, info = nm)
  }
  skip_if_not_installed("igraph")
  g <- igraph::graph_from_adjacency_matrix(A, mode = "undirected", weighted = TRUE)
  expect_equal(as.matrix(network_laplacian(g)), expected)
})

test_that("self-loops are dropped and edge-list nodes sort as numbers", {
  L <- network_laplacian(cbind(c(10, 2, 2), c(2, 9, 2)))
  expect_equal(rownames(L), c("2", "9", "10"))
  expect_equal(unname(Matrix::diag(L)), c(2, 1, 1))
  A <- path_adjacency(3)
  A[2, 2] <- 5
  expect_equal(as.matrix(network_laplacian(A)), as.matrix(network_laplacian(path_adjacency(3))))
})

test_that("the bundled karate club network has 34 nodes and 78 ties", {
  L <- network_laplacian(karate)
  expect_equal(dim(L), c(34L, 34L))
  expect_equal(sum(Matrix::diag(L)) / 2, 78)
  expect_equal(unname(Matrix::diag(L)[c(1, 34)]), c(16, 17))
  expect_equal(unname(Matrix::rowSums(L)), rep(0, 34))
})

test_that("components are found, isolated nodes included", {
  L <- network_laplacian(cbind(c(1, 3, 4), c(2, 4, 5)), nodes = 1:6)
  expect_equal(lomvara:::network_components(L), c(1, 1, 2, 2, 2, 3))
})

test_that("bad networks are refused with errors naming the argument", {
  asym <- matrix(c(0, 1, 0, 0), 2)
  neg <- matrix(c(0, -1, -1, 0), 2) + diag(c(2, 0))
  withna <- matrix(c(0, NA, NA, 0), 2)
  cases <- list(
    list(asym, "symmetric"), list(neg, "non-negative"), list(withna, "NA"),
    list(matrix(0, 3, 4), "square"), list("a", "adjacency"),
    list(data.frame(a = 1, b = 2, w = -1), "non-negative")
  )
  for (cs in cases) expect_error(network_laplacian(cs[[1]]), paste0("`network`.*", cs[[2]]))
  expect_error(network_laplacian(cbind(1, 2), nodes = c(1, 1)), "`nodes`")
  expect_error(network_laplacian(cbind(1, 3), nodes = 1:2), "`nodes`.*missing: 3")
})
