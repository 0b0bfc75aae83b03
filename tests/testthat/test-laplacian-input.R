# A network given as a sparse Laplacian is read in one pass over its slots;
# the result must be the general reading's, slot for slot, and anything that
# is not plainly a Laplacian must go to the general reading.

general_reading <- function(M) {
  lomvara:::laplacian_of_adjacency(lomvara:::adjacency_of(M, NULL, "none"))
}

laplacian_cases <- function() {
  set.seed(11)
  n <- 30
  A <- Matrix::rsparsematrix(n, n, 0.1, rand.x = function(k) stats::runif(k, 0.5, 2))
  A <- A + Matrix::t(A)
  Matrix::diag(A) <- 0
  A[5, ] <- 0
  A[, 5] <- 0
  A <- Matrix::drop0(A)
  L <- methods::as(Matrix::Diagonal(n, Matrix::rowSums(A)) - A, "generalMatrix")
  named <- L
  dimnames(named) <- list(paste0("v", 1:n), paste0("v", 1:n))
  # explicit zeros: an edge stored with weight 0 in both directions, and
  # (stored, not dropped)
  zeros <- L
  col <- rep(seq_len(n), diff(zeros@p))
  row <- zeros@i + 1L
  e <- which(row < col)[1]
  mirror <- which(row == col[e] & col == row[e])
  ends <- c(row[e], col[e])
  w <- -zeros@x[e]
  zeros@x[c(e, mirror)] <- 0
  on_diag <- which(row == col & row %in% ends)
  zeros@x[on_diag] <- zeros@x[on_diag] - w
  # rounding: mirror images that differ in the last bits
  rounded <- L
  off <- rounded@i != rep(seq_len(n), diff(rounded@p)) - 1L
  rounded@x[off] <- rounded@x[off] * (1 + 1e-14 * stats::runif(sum(off)))
  list(general = L, upper = Matrix::forceSymmetric(L, "U"), lower = Matrix::forceSymmetric(L, "L"),
       named = named, zeros = zeros, rounded = rounded,
       isolated_only = methods::as(Matrix::sparseMatrix(i = c(1, 2, 1, 2), j = c(1, 1, 2, 2),
                                                        x = c(2, -2, -2, 2), dims = c(4, 4)),
                                   "generalMatrix"))
}

test_that("a sparse Laplacian is read as the general reading reads it", {
  for (nm in names(cases <- laplacian_cases())) {
    M <- cases[[nm]]
    fast <- lomvara:::laplacian_as_given(M)
    expect_false(is.null(fast), info = nm)
    ref <- general_reading(M)
    expect_identical(fast@p, ref@p, info = nm)
    expect_identical(fast@i, ref@i, info = nm)
    expect_equal(fast@x, ref@x, tolerance = 1e-14, info = nm)
    expect_identical(dimnames(fast), dimnames(ref), info = nm)
    expect_identical(network_laplacian(M), fast, info = nm)
    expect_true(methods::validObject(fast))
  }
})

test_that("what is not plainly a Laplacian goes to the general reading", {
  L <- laplacian_cases()$general
  n <- nrow(L)
  first_off <- which(L@i != rep(seq_len(n), diff(L@p)) - 1L)[1]
  asym <- L
  asym@x[first_off] <- asym@x[first_off] - 1
  rows <- L
  rows@x[1] <- rows@x[1] + 1
  # a link stored on one side of the diagonal only, below or above it, its
  # row's sum kept at 0: only the pairing of mirror images can tell
  one_sided <- function(r, c) {
    M <- methods::as(L, "TsparseMatrix")
    stopifnot(L[r, c] == 0)
    M <- Matrix::sparseMatrix(i = c(M@i + 1L, r, r), j = c(M@j + 1L, c, r), x = c(M@x, -0.7, 0.7),
                              dims = dim(L))
    methods::as(M, "generalMatrix")
  }
  pairs <- which(as.matrix(L) == 0, arr.ind = TRUE)
  below <- pairs[pairs[, 1] > pairs[, 2], , drop = FALSE][1, ]
  above <- pairs[pairs[, 1] < pairs[, 2], , drop = FALSE][1, ]
  bad <- list(adjacency = methods::as(-L * (L < 0), "generalMatrix"), asymmetric = asym,
              below_only = one_sided(below[1], below[2]), above_only = one_sided(above[1], above[2]),
              row_sums = rows, not_finite = replace(L, cbind(1, 1), NaN),
              positive_off = {M <- L; M@x[first_off] <- 1; M},
              diagonal_only = methods::as(Matrix::Diagonal(4, 1), "generalMatrix"),
              rectangular = L[, -1])
  for (nm in names(bad)) {
    expect_null(lomvara:::laplacian_as_given(bad[[nm]]), info = nm)
  }
  # and the general reading says what is wrong
  expect_error(network_laplacian(asym), "must have non-negative edge weights|must be symmetric",
               class = "lomvara_argument_error")
  expect_error(network_laplacian(bad$not_finite), "NA or infinite", class = "lomvara_argument_error")
  dup <- L
  dimnames(dup) <- list(rep("a", n), NULL)
  expect_error(network_laplacian(dup), "distinct node names", class = "lomvara_argument_error")
})

test_that("node numbers of an unnamed network are its positions, as its names say", {
  set.seed(4)
  n <- 60
  L <- as_dgc(path_laplacian(n) + random_laplacian(n, 3 / n, weighted = FALSE))
  obs <- sort(sample.int(n, 80, replace = TRUE))
  x <- stats::rnorm(80)
  y <- stats::rnorm(80)
  fits <- list(
    numbers = lomvara(cbind(x), y, network = L, node = obs, lambda = 0.7, engine = "sparse"),
    doubles = lomvara(cbind(x), y, network = L, node = as.numeric(obs), lambda = 0.7, engine = "sparse"),
    names = lomvara(cbind(x), y, network = L, node = as.character(obs), lambda = 0.7, engine = "sparse")
  )
  for (nm in names(fits)) {
    expect_identical(fits[[nm]]$observed, obs, info = nm)
    expect_equal(fits[[nm]]$alpha, fits$names$alpha, tolerance = 1e-12, info = nm)
  }
  expect_identical(rownames(fits$numbers$alpha), as.character(seq_len(n)))
  for (bad in list(c(obs[-1], n + 1L), c(obs[-1], 0), c(obs[-1], 2.5))) {
    expect_error(lomvara(cbind(x), y, network = L, node = bad, lambda = 0.7),
                 "names nodes that are not in the network", class = "lomvara_argument_error")
  }
})

test_that("the probes of the degrees of freedom stop when their error bound is met", {
  # a network whose intercepts' trace is in the thousands, so that the
  # default 1% bound stops after a few of the 20 probes
  set.seed(8)
  n <- 3000
  L <- as_dgc(path_laplacian(n) + random_laplacian(n, 2 / n, weighted = FALSE))
  y <- stats::rnorm(n)
  # no covariates: the degrees of freedom are the intercepts' trace alone
  fit <- function(...) engine_path("gaussian", NULL, L, y, 0.05,
                                   control = list(df = TRUE, df_exact_max = 0, solver = "cg", ...))$df
  # the estimates from the first r probes (the same signs in the same order)
  est <- vapply(1:20, function(r) fit(df_probes = r, df_rse = 0), 0)
  r <- which(2 / (est * seq_along(est)) < 0.01^2)[1]
  expect_true(r > 1 && r < 20)
  expect_identical(fit(), est[r])
  expect_identical(fit(df_rse = 0), est[20])
  exact <- fit(df_exact_max = 10^6)
  expect_lt(abs(fit() - exact), 4 * sqrt(2 * exact / r))
  expect_error(lomvara_control(df_rse = -1), "df_rse", class = "lomvara_argument_error")
})

test_that("the engine completes a penalty stored as one triangle as it reads a general one", {
  set.seed(2)
  n <- 50
  A <- Matrix::rsparsematrix(n, n, 0.08, rand.x = function(k) stats::runif(k, 0.5, 2))
  A <- A + Matrix::t(A)
  Matrix::diag(A) <- 0
  A[3, ] <- 0   # an isolated node: no diagonal entry stored
  A[, 3] <- 0
  A <- Matrix::drop0(A)
  L <- methods::as(Matrix::Diagonal(n, Matrix::rowSums(A)) - A, "generalMatrix")
  X <- matrix(stats::rnorm(2 * n), n)
  y <- stats::rnorm(n)
  fit <- function(P, solver) {
    engine_path("gaussian", X, P, y, c(2, 0.5), ridge = rep(0.1, n),
                control = list(df = TRUE, solver = solver))
  }
  for (solver in c("cholesky", "cg")) {
    ref <- fit(L, solver)
    for (P in list(upper = Matrix::forceSymmetric(L, "U"), lower = Matrix::forceSymmetric(L, "L"),
                   laplacian = network_laplacian(A))) {
      f <- fit(P, solver)
      expect_identical(f$alpha, ref$alpha, info = solver)
      expect_identical(f$beta, ref$beta, info = solver)
      expect_identical(f$df, ref$df, info = solver)
    }
  }
  expect_identical(lomvara:::choose_sparse_solver(network_laplacian(A)),
                   lomvara:::choose_sparse_solver(L))
  wrong <- network_laplacian(A)
  wrong@uplo <- "L"   # entries above the diagonal of a lower triangle
  expect_error(fit(wrong, "cholesky"), "valid dsCMatrix")
})

test_that("products with a Laplacian stored as one triangle are the dense products", {
  set.seed(6)
  n <- 40
  A <- Matrix::rsparsematrix(n, n, 0.1, rand.x = function(k) stats::runif(k, 0.5, 2))
  A <- A + Matrix::t(A)
  Matrix::diag(A) <- 0
  L <- network_laplacian(A)
  a <- stats::rnorm(n)
  dense <- as.numeric(as.matrix(L) %*% a)
  for (M in list(L, Matrix::forceSymmetric(methods::as(L, "generalMatrix"), "L"),
                 methods::as(L, "generalMatrix"))) {
    expect_equal(lomvara:::laplacian_times(M, a), dense, tolerance = 1e-13)
  }
})

test_that("lomvara() reads a network once for calls on the identical network, never a changed one", {
  kept <- lomvara:::kept_network
  lomvara:::forget_network()
  on.exit(lomvara:::forget_network())
  set.seed(21)
  n <- 40
  L <- methods::as(Matrix::Matrix(connected_laplacian(n, prob = 0.1), sparse = TRUE),
                   "generalMatrix")
  x <- rnorm(n)
  y <- x + rnorm(n)
  # the readings of a network, counted
  reads <- new.env()
  reads$n <- 0
  suppressMessages(trace("network_laplacian", where = asNamespace("lomvara"), print = FALSE,
                         tracer = bquote(assign("n", .(reads)$n + 1, envir = .(reads)))))
  on.exit(suppressMessages(untrace("network_laplacian", where = asNamespace("lomvara"))),
          add = TRUE)
  fit <- function(network, keep = TRUE) {
    f <- lomvara(x, y, network = network, node = seq_len(n), lambda = c(3, 0.3),
                 control = lomvara_control(keep_analysis = keep))
    f[c("alpha", "beta", "df", "deviance")]
  }
  first <- fit(L)
  read <- kept$laplacian
  expect_s4_class(read, "dsCMatrix")
  expect_identical(reads$n, 1)
  expect_identical(fit(L), first)
  # the kept reading itself was taken, not a new one
  expect_identical(kept$laplacian, read)
  expect_identical(reads$n, 1)
  # one weight changed in place (both triangles): R copies L2, the kept
  # reading stays, and the fit is that of the new network
  L2 <- L
  up <- which(L2@i + 1L < rep(seq_len(n), diff(L2@p)))[1]
  r <- L2@i[up] + 1L
  c0 <- findInterval(up - 1L, L2@p)
  L2[r, c0] <- L2[c0, r] <- 4 * L2[r, c0]
  L2[r, r] <- -sum(L2[r, -r])
  L2[c0, c0] <- -sum(L2[c0, -c0])
  changed <- fit(L2)
  expect_identical(reads$n, 2)
  expect_false(isTRUE(all.equal(changed$alpha, first$alpha)))
  lomvara:::forget_network()
  expect_identical(changed, fit(L2))
  # an equal copy (new slots, the same values) is the same network
  read2 <- kept$laplacian
  L3 <- L2
  L3@x <- L2@x + 0
  before <- reads$n
  expect_identical(fit(L3), changed)
  expect_identical(kept$laplacian, read2)
  expect_identical(reads$n, before)
  # keep_analysis = FALSE drops the kept reading and keeps none
  expect_identical(fit(L2, keep = FALSE), changed)
  expect_length(ls(kept), 0L)
  # a dense matrix (of nodes squared) is read, not held on to, and so is an
  # edge list (a data frame can be changed in place by reference)
  expect_equal(fit(as.matrix(L2)), changed, tolerance = 1e-10)
  expect_length(ls(kept), 0L)
  up <- Matrix::summary(Matrix::triu(L2, 1))
  edges2 <- data.frame(from = up$i, to = up$j, weight = -up$x)
  expect_equal(fit(edges2), changed, tolerance = 1e-10)
  expect_length(ls(kept), 0L)
  # a reading that says something says it on every call
  edges <- data.frame(from = c(1, 2, 2, 3), to = c(2, 1, 3, 2))
  for (i in 1:2) {
    expect_message(lomvara(c(0.5, -1, 2), c(1, 2, 4), network = edges, node = 1:3, lambda = 1),
                   "both directions")
  }
  expect_length(ls(kept), 0L)
})
