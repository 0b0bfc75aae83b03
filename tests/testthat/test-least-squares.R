# Penalised least squares: the fit without covariates, the joint fit with
# covariates, and the fit with covariates by eliminating the intercepts.

# Dense reference for the joint system: (D'WD + lambda Lfull) theta = D'WY with
# D = [I | X] and the network penalty in the intercept block only.
joint_reference <- function(X, L, Y, lambda, W) {
  n <- nrow(X)
  p <- ncol(X)
  D <- cbind(diag(n), X)
  Lfull <- matrix(0, n + p, n + p)
  Lfull[seq_len(n), seq_len(n)] <- L
  solve(t(D) %*% W %*% D + lambda * Lfull, t(D) %*% W %*% Y)
}

# A few random weighted problems on n nodes with p covariates and k responses.
# The joint fit is singular when some X beta is constant on every component of
# the graph (for instance when there are hardly any links), so the sparse
# unweighted graph is laid over a path to keep it connected.
random_problems <- function(n = 7, p = 2, k = 3) {
  problems <- list(
    list(L = random_laplacian(n, 0.4), W = diag(stats::runif(n, 0.2, 3)), lambda = 0.7),
    # Unweighted links over a path, so that the graph is connected.
    list(L = random_laplacian(n, 0.2, weighted = FALSE) + path_laplacian(n),
         W = diag(stats::runif(n, 0.5, 1)), lambda = 12),
    # A node of weight zero is still fitted, from its neighbours.
    list(L = path_laplacian(n), W = diag(c(0, stats::runif(n - 1, 0.5, 2))), lambda = 2),
    list(L = path_laplacian(n), W = diag(n), lambda = 0.05)
  )
  lapply(problems, function(pr) {
    pr$X <- matrix(stats::rnorm(n * p), n, p)
    pr$Y <- matrix(stats::rnorm(n * k), n, k)
    pr
  })
}

# ---------------------------------------------------------------------------
# Without covariates

test_that("the fit without covariates solves (W + lambda L) alpha = W Y", {
  set.seed(11)
  for (pr in random_problems()) {
    alpha <- core("mivo_solver_noX", pr$L, pr$Y, pr$lambda, pr$W)
    expect_equal(alpha, solve(pr$W + pr$lambda * pr$L, pr$W %*% pr$Y), tolerance = 1e-10)
    # Each response column is fitted on its own.
    for (j in seq_len(ncol(pr$Y))) {
      expect_equal(alpha[, j, drop = FALSE],
                   core("mivo_solver_noX", pr$L, pr$Y[, j, drop = FALSE], pr$lambda, pr$W),
                   tolerance = 1e-12)
    }
  }
  # Weights need not be diagonal: a dense symmetric positive-definite W.
  A <- matrix(stats::rnorm(25), 5, 5)
  W <- crossprod(A) + diag(5)
  L <- random_laplacian(5, 0.5)
  Y <- matrix(stats::rnorm(10), 5, 2)
  expect_equal(core("mivo_solver_noX", L, Y, 3, W), solve(W + 3 * L, W %*% Y),
               tolerance = 1e-10)
})

test_that("without penalty or without links the fit returns Y", {
  set.seed(12)
  Y <- matrix(stats::rnorm(12), 6, 2)
  expect_identical(core("mivo_solver_noX", random_laplacian(6, 0.6), Y, 0, diag(6)), Y)
  for (lambda in c(0, 1, 1e6)) {
    expect_identical(core("mivo_solver_noX", matrix(0, 6, 6), Y, lambda, diag(6)), Y)
  }
})

test_that("with unit weights the penalty keeps column sums and shrinks roughness", {
  set.seed(13)
  L <- random_laplacian(8, 0.4)
  Y <- matrix(stats::rnorm(16, sd = 3), 8, 2)
  roughness <- numeric(0)
  for (lambda in c(0.1, 1, 10, 100)) {
    alpha <- core("mivo_solver_noX", L, Y, lambda, diag(8))
    expect_equal(colSums(alpha), colSums(Y), tolerance = 1e-10)
    roughness <- rbind(roughness, diag(t(alpha) %*% L %*% alpha))
  }
  expect_true(all(diff(roughness) <= 1e-12))
})

test_that("empty problems give empty results without a warning", {
  res <- expect_quiet_value(core("mivo_solver_noX", matrix(0, 0, 0), matrix(0, 0, 3), 1,
                                 matrix(0, 0, 0)))
  expect_identical(dim(res), c(0L, 3L))
  res <- expect_quiet_value(core("mivo_solver_noX", path_laplacian(4), matrix(0, 4, 0), 1,
                                 diag(4)))
  expect_identical(dim(res), c(4L, 0L))
})

test_that("the fit without covariates reports size mismatches", {
  cases <- list(
    list(L = path_laplacian(3), Y = matrix(1, 4, 1), W = diag(3),
         msg = "matrix multiplication: incompatible matrix dimensions: 3x3 and 4x1"),
    list(L = path_laplacian(4), Y = matrix(1, 3, 1), W = diag(3),
         msg = "addition: incompatible matrix dimensions: 3x3 and 4x4"),
    list(L = matrix(0, 3, 4), Y = matrix(1, 4, 1), W = matrix(1, 3, 4),
         msg = "spsolve(): matrix A must be square sized")
  )
  for (case in cases) {
    expect_core_error(core("mivo_solver_noX", case$L, case$Y, 1, case$W),
                      "std::logic_error", case$msg, fixed = TRUE)
  }
})

test_that("a singular or nearly singular system ends the fit", {
  cases <- list(
    list(w = c(1, 0, 1), warning = "warning: spsolve(): system seems singular"),
    list(w = c(1, 1e-20, 1), warning = "warning: spsolve(): system seems singular (rcond: 1e-20)")
  )
  for (case in cases) {
    run <- expect_core_error(core("mivo_solver_noX", path_laplacian(3), matrix(1, 3, 1), 0,
                                  diag(case$w)),
                             "std::runtime_error", "spsolve(): solution not found", fixed = TRUE)
    expect_identical(run$output, c("", case$warning, "", "error: spsolve(): solution not found"))
  }
})

# ---------------------------------------------------------------------------
# With covariates: the joint system and the elimination

test_that("the joint fit solves (D'WD + lambda L) theta = D'WY", {
  set.seed(21)
  for (pr in random_problems()) {
    theta <- core("mivo_solver_naive", pr$X, pr$L, pr$Y, pr$lambda, pr$W)
    expect_identical(dim(theta), c(9L, 3L))
    expect_equal(theta, joint_reference(pr$X, pr$L, pr$Y, pr$lambda, pr$W), tolerance = 1e-9)
    for (j in seq_len(ncol(pr$Y))) {
      expect_equal(theta[, j, drop = FALSE],
                   core("mivo_solver_naive", pr$X, pr$L, pr$Y[, j, drop = FALSE], pr$lambda, pr$W),
                   tolerance = 1e-12)
    }
  }
})

test_that("the elimination agrees with the joint fit for unit and diagonal weights", {
  set.seed(22)
  for (pr in random_problems()) {
    for (W in list(diag(nrow(pr$X)), diag(stats::runif(nrow(pr$X), 0.1, 4)))) {
      naive <- core("mivo_solver_naive", pr$X, pr$L, pr$Y, pr$lambda, W)
      elim <- expect_quiet_value(core("mivo_solver_X", pr$X, pr$L, pr$Y, pr$lambda, W))
      expect_equal(elim, naive, tolerance = 1e-8)
    }
  }
})

test_that("without covariates both fits reduce to the fit without covariates", {
  set.seed(23)
  L <- random_laplacian(6, 0.5)
  W <- diag(stats::runif(6, 0.5, 2))
  Y <- matrix(stats::rnorm(12), 6, 2)
  X0 <- matrix(0, 6, 0)
  noX <- core("mivo_solver_noX", L, Y, 1.5, W)
  expect_equal(expect_quiet_value(core("mivo_solver_naive", X0, L, Y, 1.5, W)), noX,
               tolerance = 1e-12)
  elim <- capture_run(core("mivo_solver_X", X0, L, Y, 1.5, W))
  expect_null(elim$error)
  expect_equal(elim$value, noX, tolerance = 1e-12)
  expect_identical(elim$output, character(0))
})

test_that("a very large penalty on a connected graph gives one intercept and the lm slopes", {
  set.seed(24)
  n <- 10
  X <- matrix(stats::rnorm(2 * n), n, 2)
  y <- 1 + X %*% c(2, -1) + stats::rnorm(n, sd = 0.3)
  ref <- stats::coef(stats::lm(y ~ X))
  L <- path_laplacian(n)
  for (entry in c("mivo_solver_naive", "mivo_solver_X")) {
    theta <- core(entry, X, L, y, 1e6, diag(n))
    alpha <- theta[1:n, 1]
    expect_lt(diff(range(alpha)), 1e-3)
    expect_equal(mean(alpha), unname(ref[1]), tolerance = 1e-4)
    expect_equal(theta[n + 1:2, 1], unname(ref[-1]), tolerance = 1e-4)
  }
})

test_that("the elimination without penalty and with unit weights returns Y and zero slopes", {
  set.seed(25)
  X <- matrix(stats::rnorm(10), 5, 2)
  Y <- matrix(stats::rnorm(10), 5, 2)
  run <- capture_run(core("mivo_solver_X", X, path_laplacian(5), Y, 0, diag(5)))
  expect_null(run$error)
  # H = 0: the library warns and falls back to the least-squares solution.
  expect_length(run$output, 2)
  expect_identical(run$output[1], "")
  expect_match(run$output[2], "^warning: solve\\(\\): .*singular")
  expect_equal(run$value, rbind(Y, matrix(0, 2, 2)), tolerance = 1e-12)
})

test_that("the fits with covariates report bad shapes and singular systems", {
  X <- matrix(c(0.5, -1, 2), 3, 1)
  y <- matrix(c(1, 2, 3), 3, 1)
  L3 <- path_laplacian(3)
  empty <- matrix(0, 0, 0)
  cases <- list(
    # Armadillo reports a bounds error as std::out_of_range, a std::logic_error.
    list("mivo_solver_naive", list(matrix(0, 0, 2), empty, matrix(0, 0, 1), 1, empty),
         "std::out_of_range", "^Mat::submat\\(\\): indices out of bounds"),
    list("mivo_solver_naive", list(X, path_laplacian(4), y, 1, diag(3)),
         "std::logic_error", "^copy into submatrix: incompatible matrix dimensions: 3x3 and 4x4$"),
    list("mivo_solver_naive", list(X, L3, y, 1, diag(4)),
         "std::logic_error", "^matrix multiplication: incompatible matrix dimensions: 4x3 and 4x4$"),
    list("mivo_solver_naive", list(X, L3, matrix(1, 4, 1), 1, diag(3)),
         "std::logic_error", "^matrix multiplication: incompatible matrix dimensions: 3x3 and 4x1$"),
    list("mivo_solver_X", list(X, path_laplacian(4), y, 1, diag(4)),
         "std::logic_error", "^solve\\(\\): number of rows"),
    list("mivo_solver_X", list(X, path_laplacian(4), y, 1, diag(3)),
         "std::logic_error", "^addition: incompatible matrix dimensions: 3x3 and 4x4$"),
    list("mivo_solver_X", list(X, L3, matrix(1, 4, 1), 1, diag(3)),
         "std::logic_error", "^matrix multiplication: incompatible matrix dimensions"),
    # Without penalty the joint system cannot tell intercepts from slopes.
    list("mivo_solver_naive", list(X, L3, y, 0, diag(3)),
         "std::runtime_error", "^spsolve\\(\\): solution not found$"),
    list("mivo_solver_naive", list(X, L3, y, 0, diag(c(1, 0, 1))),
         "std::runtime_error", "^spsolve\\(\\): solution not found$"),
    list("mivo_solver_X", list(X, L3, y, 0, diag(c(1, 0, 1))),
         "std::runtime_error", "^spsolve\\(\\): solution not found$")
  )
  for (case in cases) {
    run <- expect_core_error(do.call(core, c(case[1], case[[2]])), case[[3]], case[[4]])
    if (case[[3]] == "std::runtime_error") {
      expect_match(run$output[2], "^warning: spsolve\\(\\): system seems singular")
    }
  }
})
