# The single compiled passes behind the interface's checks and diagnostics,
# against the plain R computations they replace.

test_that("finiteness is judged as anyNA() and is.finite() judge it", {
  cases <- list(c(1, 2, 3), c(1, NA, 3), c(1, NaN), c(1, Inf), c(-Inf, 0), 1:3, c(1L, NA),
                c(TRUE, FALSE), c(TRUE, NA), numeric(), matrix(c(1, 2, NA, 4), 2), "a")
  for (x in cases) {
    expected <- is.numeric(x) || is.logical(x)
    if (expected) expected <- !anyNA(x) && all(is.finite(x))
    expect_identical(lomvara:::all_finite(x), expected, info = deparse(x))
  }
})

test_that("the rank screen of the covariates agrees with their QR", {
  set.seed(4)
  n <- 300
  g <- sample.int(5, n, TRUE)
  w <- rep(1, n)
  x1 <- stats::rnorm(n)
  x2 <- stats::rnorm(n)
  within <- stats::rnorm(5)[g]                   # constant within every group
  near <- x1 + 1e-12 * stats::rnorm(n)           # a copy up to rounding
  big <- 1e6 + stats::rnorm(n)                   # large mean, unit spread
  cases <- list(
    list(X = cbind(x1, x2), g = g, aliased = character()),
    list(X = cbind(x1, within), g = g, aliased = "within"),
    list(X = cbind(x1, within), g = rep(1L, n), aliased = character()),
    list(X = cbind(x1, x2, s = x1 + x2), g = g, aliased = "s"),
    list(X = cbind(x1, near), g = g, aliased = "near"),
    list(X = cbind(big, x1), g = g, aliased = character())
  )
  for (cs in cases) {
    al <- lomvara:::aliased_covariates(cs$X, cs$g, w)
    expect_setequal(al, cs$aliased)
    # the screen never passes what the QR would refuse
    if (length(cs$aliased)) expect_false(lomvara:::covariates_well_conditioned(cs$X, cs$g, w))
  }
  expect_true(lomvara:::covariates_well_conditioned(cbind(x1, x2), g, w))
  # the centred Gram matrix over the rows of positive weight is the dense one
  w0 <- replace(w, 1:20, 0)
  X <- cbind(x1, x2, big)
  keep <- w0 > 0
  R <- X[keep, ] - apply(X[keep, ], 2, function(v) stats::ave(v, g[keep]))
  gs <- .Call(lomvara:::lomvara_centred_gram, X, g, w0)
  expect_equal(gs$gram, unname(crossprod(R)), tolerance = 1e-10)
  expect_equal(gs$scale, unname(apply(abs(X[keep, ]), 2, max)))
})

test_that("linear predictors, column summaries and matrix columns are the R expressions", {
  set.seed(5)
  N <- 30
  n <- 50
  node <- sample.int(N, n, TRUE)
  X <- matrix(stats::rnorm(2 * n), n, 2)
  alpha <- matrix(stats::rnorm(3 * N), N, 3, dimnames = list(paste0("v", seq_len(N)), NULL))
  alpha[4, 2] <- NA
  beta <- matrix(stats::rnorm(6), 2, 3)
  off <- stats::rnorm(n)
  prob <- list(node = node, X = X, offset = off)
  expect_equal(lomvara:::linear_predictors(prob, alpha, beta),
               unname(alpha[node, ] + X %*% beta + off), tolerance = 1e-14)
  prob0 <- list(node = node, X = matrix(0, n, 0), offset = off)
  expect_equal(lomvara:::linear_predictors(prob0, alpha, matrix(0, 0, 3)),
               unname(alpha[node, ] + off), tolerance = 1e-14)
  cs <- lomvara:::column_summaries(X)
  expect_equal(cs$abs_sum, colSums(abs(X)), tolerance = 1e-14)
  expect_equal(cs$spread, apply(X, 2, function(x) max(abs(x - mean(x)))), tolerance = 1e-14)
  expect_identical(lomvara:::column_summaries(matrix(0, 3, 0))$spread, numeric())
  for (k in 1:3) expect_identical(lomvara:::matrix_column(alpha, k), unname(alpha[, k]))
})
