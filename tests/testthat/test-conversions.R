# Conversion of R arguments into matrices and scalars, and of results back into
# R objects, seen through the least-squares routine without covariates
# (arguments L, Y, lambda, W) and the Cox partial log-likelihood.

L3 <- path_laplacian(3)
y3 <- matrix(c(1, -2, 5), 3, 1)

test_that("matrix arguments must carry a two-element dim", {
  bad <- list(vector = c(1, 2, 3), length_one = 1, array3 = array(1, c(3, 3, 1)),
              list = list(1, 2, 3), null = NULL)
  for (what in names(bad)) {
    # Each matrix position of the routine, with valid values elsewhere.
    positions <- list(
      L = list(bad[[what]], y3, 1, diag(3)),
      Y = list(L3, bad[[what]], 1, diag(3)),
      W = list(L3, y3, 1, bad[[what]])
    )
    for (pos in names(positions)) {
      expect_core_error(do.call(core, c(list("mivo_solver_noX"), positions[[pos]])),
                        "Rcpp::not_a_matrix", "not a matrix", printed = FALSE)
    }
  }
})

test_that("matrices of a non-numeric type are refused", {
  for (m in list(matrix("1", 3, 3), matrix(list(1), 3, 3))) {
    expect_core_error(core("mivo_solver_noX", m, y3, 1, diag(3)),
                      "Rcpp::not_compatible", "not compatible with requested type",
                      printed = FALSE)
  }
  expect_core_error(core("mivo_solver_noX", L3, matrix(c("1", "2", "3"), 3, 1), 1, diag(3)),
                    "Rcpp::not_compatible", "not compatible with requested type",
                    printed = FALSE)
})

test_that("logical and integer matrices are taken as doubles", {
  # With W = I and lambda = 0 the fit is Y itself, so the converted values show.
  y_lgl <- matrix(c(TRUE, FALSE, TRUE), 3, 1)
  expect_identical(core("mivo_solver_noX", L3, y_lgl, 0, diag(3)), matrix(c(1, 0, 1), 3, 1))
  y_int <- matrix(c(4L, -7L, 0L), 3, 1)
  expect_identical(core("mivo_solver_noX", L3, y_int, 0, diag(3)), matrix(c(4, -7, 0), 3, 1))

  # Integer penalty and logical weights give the same fit as their doubles.
  L_int <- L3
  storage.mode(L_int) <- "integer"
  W_lgl <- diag(3) == 1
  expect_equal(core("mivo_solver_noX", L_int, y3, 2, W_lgl),
               core("mivo_solver_noX", L3, y3, 2, diag(3)), tolerance = 0)
  expect_equal(core("mivo_solver_noX", L_int, y3, 2, W_lgl), solve(diag(3) + 2 * L3, y3),
               tolerance = 1e-12)
})

test_that("scalar arguments must be one value of a numeric type", {
  cases <- list(
    list(value = c(1, 2), cls = "Rcpp::not_compatible", pattern = "expecting a single value"),
    list(value = numeric(0), cls = "Rcpp::not_compatible", pattern = "expecting a single value"),
    list(value = matrix(1, 1, 2), cls = "Rcpp::not_compatible", pattern = "expecting a single value"),
    list(value = "1", cls = "Rcpp::not_compatible", pattern = "not compatible with requested type")
  )
  for (case in cases) {
    expect_core_error(core("mivo_solver_noX", L3, y3, case$value, diag(3)),
                      case$cls, case$pattern, printed = FALSE)
  }
})

test_that("a one-by-one matrix, an integer and a logical serve as scalars", {
  expected <- solve(diag(3) + 2 * L3, y3)
  for (lambda in list(2, matrix(2), 2L)) {
    expect_equal(core("mivo_solver_noX", L3, y3, lambda, diag(3)), expected, tolerance = 1e-12)
  }
  expect_equal(core("mivo_solver_noX", L3, y3, TRUE, diag(3)), solve(diag(3) + L3, y3),
               tolerance = 1e-12)
})

test_that("a matrix result is a plain double matrix", {
  Y <- matrix(c(1, 2, 3, 4, 5, 6), 3, 2, dimnames = list(c("a", "b", "c"), c("u", "v")))
  res <- core("mivo_solver_noX", structure(L3, class = "laplacian"), Y, 1, diag(3))
  expect_type(res, "double")
  expect_identical(attributes(res), list(dim = c(3L, 2L)))
  # The arguments themselves are left as they were.
  expect_identical(dimnames(Y), list(c("a", "b", "c"), c("u", "v")))

  empty <- core("mivo_solver_noX", L3, matrix(0, 3, 0), 1, diag(3))
  expect_type(empty, "double")
  expect_identical(attributes(empty), list(dim = c(3L, 0L)))
})

test_that("the Cox partial log-likelihood comes back as a bare number", {
  # Distinct times 1, 2, 3, all events, eta = 0: risk sets of 3, 2 and 1
  # subjects, so the value is -log(3 * 2 * 1).
  res <- core("cox_pll", matrix(0, 3, 1), matrix(c(1, 2, 3), 3, 1), matrix(1, 3, 1))
  expect_type(res, "double")
  expect_null(attributes(res))
  expect_length(res, 1)
  expect_equal(res, -log(6), tolerance = 1e-12)
  expect_core_error(core("cox_pll", c(0, 0, 0), matrix(c(1, 2, 3), 3, 1), matrix(1, 3, 1)),
                    "Rcpp::not_a_matrix", "not a matrix", printed = FALSE)
})

test_that("the first bad argument in conversion order decides the error", {
  # Least squares without covariates converts L, Y, W, then lambda, although
  # lambda is passed before W. The naive joint fit converts X, L (and embeds
  # it in the (n + p) x (n + p) penalty), then Y, W and lambda.
  X <- matrix(c(0.5, 1, -1), 3, 1)
  not_mat <- c(1, 2, 3)
  chr <- matrix("a", 3, 1)
  cases <- list(
    list(entry = "mivo_solver_noX", args = list(not_mat, chr, 1, diag(3)),
         cls = "Rcpp::not_a_matrix"),
    list(entry = "mivo_solver_noX", args = list(L3, chr, c(1, 2), not_mat),
         cls = "Rcpp::not_compatible", pattern = "not compatible"),
    list(entry = "mivo_solver_noX", args = list(L3, y3, c(1, 2), not_mat),
         cls = "Rcpp::not_a_matrix"),
    list(entry = "mivo_solver_naive", args = list(not_mat, chr, y3, 1, diag(3)),
         cls = "Rcpp::not_a_matrix"),
    list(entry = "mivo_solver_naive", args = list(X, path_laplacian(4), chr, 1, not_mat),
         cls = "std::logic_error", pattern = "copy into submatrix", printed = TRUE),
    list(entry = "mivo_solver_naive", args = list(X, L3, chr, "a", not_mat),
         cls = "Rcpp::not_compatible", pattern = "not compatible"),
    list(entry = "mivo_solver_naive", args = list(X, L3, y3, c(1, 2), not_mat),
         cls = "Rcpp::not_a_matrix"),
    list(entry = "mivo_solver_X", args = list(X, L3, y3, numeric(0), chr),
         cls = "Rcpp::not_compatible", pattern = "not compatible")
  )
  for (case in cases) {
    expect_core_error(do.call(core, c(list(case$entry), case$args)), case$cls,
                      if (is.null(case$pattern)) "not a matrix" else case$pattern,
                      printed = isTRUE(case$printed))
  }
})
