# The frame shared by every registered routine: how failures below it reach R
# (condition class, fields, console lines) and how R checks the argument count.

test_that("every kind of failure becomes an R error of its C++ class", {
  L3 <- path_laplacian(3)
  y3 <- matrix(c(1, 2, 4), 3, 1)
  cases <- list(
    list(what = "argument that is not a matrix",
         args = list(1:3, y3, 1, diag(3)),
         cls = "Rcpp::not_a_matrix", pattern = "not a matrix", printed = FALSE),
    list(what = "argument of the wrong type",
         args = list(L3, matrix("a", 3, 1), 1, diag(3)),
         cls = "Rcpp::not_compatible", pattern = "not compatible with requested type",
         printed = FALSE),
    list(what = "scalar of the wrong length",
         args = list(L3, y3, c(1, 2), diag(3)),
         cls = "Rcpp::not_compatible", pattern = "expecting a single value", printed = FALSE),
    list(what = "size mismatch in the library",
         args = list(L3, matrix(1, 4, 1), 1, diag(3)),
         cls = "std::logic_error",
         pattern = "matrix multiplication: incompatible matrix dimensions: 3x3 and 4x1",
         printed = TRUE),
    list(what = "solve without a solution",
         args = list(L3, y3, 0, diag(c(1, 0, 1))),
         cls = "std::runtime_error", pattern = "spsolve(): solution not found",
         printed = TRUE)
  )
  for (case in cases) {
    run <- expect_core_error(
      do.call(core, c(list("mivo_solver_noX"), case$args)),
      case$cls, case$pattern, printed = case$printed,
      fixed = case$cls %in% c("std::logic_error", "std::runtime_error")
    )
    # The message is carried as a single string.
    expect_length(conditionMessage(run$error), 1)
  }
})

test_that("a singular system prints its warning line, then the error line", {
  run <- expect_core_error(
    core("mivo_solver_noX", path_laplacian(3), matrix(1, 3, 2), 0, diag(c(1, 0, 1))),
    "std::runtime_error", "spsolve(): solution not found", fixed = TRUE
  )
  expect_identical(run$output, c("", "warning: spsolve(): system seems singular",
                                 "", "error: spsolve(): solution not found"))
})

test_that("a successful call prints nothing and returns the fit", {
  value <- expect_quiet_value(core("mivo_solver_noX", path_laplacian(2), matrix(c(0, 3), 2, 1),
                                   1, diag(2)))
  # (I + L) alpha = y on one edge: alpha = (1, 2).
  expect_equal(value, matrix(c(1, 2), 2, 1), tolerance = 1e-12)
})

test_that("the frame is usable again after errors", {
  for (i in 1:3) {
    expect_error(core("mivo_solver_noX", 1, 1, 1, 1), class = "Rcpp::not_a_matrix")
    expect_error(capture.output(core("mivo_solver_noX", diag(2), matrix(1, 3, 1), 1, diag(2))),
                 class = "std::logic_error")
  }
  expect_equal(core("mivo_solver_noX", diag(2), matrix(c(5, 6), 2, 1), 0, diag(2)),
               matrix(c(5, 6), 2, 1))
})

test_that("R checks the argument count of every registered routine", {
  counts <- c(mivo_solver_noX = 4, mivo_solver_X = 5, mivo_solver_naive = 5,
              mivo_logistic_fit_noX = 7, mivo_logistic_fit = 8, mivo_cox_fit_noX = 8,
              mivo_cox_fit = 9, cox_pll = 3)
  for (name in names(counts)) {
    symbol <- paste0("lomvara_", name)
    info <- getNativeSymbolInfo(symbol, PACKAGE = "lomvara")
    expect_identical(info$numParameters, as.integer(counts[[name]]), info = symbol)
    for (n_args in c(counts[[name]] - 1, counts[[name]] + 1)) {
      args <- c(list(symbol), rep(list(1), n_args), PACKAGE = "lomvara")
      err <- expect_error(do.call(.Call, args), class = "simpleError")
      expect_match(conditionMessage(err),
                   sprintf("Incorrect number of arguments \\(%d\\), expecting %d",
                           n_args, counts[[name]]), info = symbol)
    }
  }
  # The case of a single argument to the four-argument least-squares routine.
  expect_error(.Call("lomvara_mivo_solver_noX", 1, PACKAGE = "lomvara"),
               "number of arguments")
})
