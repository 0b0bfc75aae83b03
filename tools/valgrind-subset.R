# A representative set of calls to run under valgrind: every native routine on
# a valid problem (with and without progress printing, and capped), on the
# edge sizes n = 0 and n = 1, and along each of its failure paths (conversion
# errors, size mismatches, singular systems, iteration guards), so that the
# unwinding of every kind of exception is exercised.
#
#   R -d "valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite" \
#     --vanilla -f tools/valgrind-subset.R
#
# (`make valgrind`). Invalid reads or writes and definitely lost blocks make
# valgrind exit non-zero; R itself leaves "possibly lost" blocks, which are
# not counted. After --args, "tests" also runs the test files of the compiled
# core, "alltests" every test file, and "fuzz" every generated fuzz case of the
# native routines in this one process (tools/fuzz-cases.R); `make valgrind`
# gives "tests fuzz".

suppressPackageStartupMessages(library(lomvara))

core <- function(name, ...) .Call(paste0("lomvara_", name), ..., PACKAGE = "lomvara")
quietly <- function(expr) {
  out <- utils::capture.output(res <- tryCatch(expr, error = function(e) e))
  res
}

set.seed(1)
n <- 12L
p <- 2L
A <- matrix(0, n, n)
A[upper.tri(A)] <- stats::rbinom(n * (n - 1) / 2, 1, 0.3)
A <- A + t(A)
L <- diag(rowSums(A)) - A
X <- matrix(stats::rnorm(n * p), n, p)
W <- diag(stats::runif(n, 0.5, 2))
yg <- matrix(stats::rnorm(n), n, 1)
yb <- matrix(stats::rbinom(n, 1, 0.5), n, 1)
yt <- matrix(stats::rexp(n), n, 1)
yt[3] <- yt[4]  # a tie
dl <- matrix(stats::rbinom(n, 1, 0.7), n, 1)
z0 <- matrix(0, n, 1)
z0x <- matrix(0, n + p, 1)

calls <- list(
  # valid fits
  quote(core("mivo_solver_noX", L, cbind(yg, yg), 0.5, W)),
  quote(core("mivo_solver_X", X, L, yg, 0.5, W)),
  quote(core("mivo_solver_naive", X, L, yg, 0.5, W)),
  quote(core("mivo_logistic_fit_noX", L, yb, 0.5, z0, 1e-8, 50L, TRUE)),
  quote(core("mivo_logistic_fit", X, L, yb, 0.5, z0x, 1e-8, 50L, TRUE)),
  quote(core("mivo_logistic_fit", X, L, yb, 0.5, z0x, 1e-8, 2L, TRUE)),
  quote(core("mivo_cox_fit_noX", L, yt, dl, 0.5, z0, 1e-8, 50L, TRUE)),
  quote(core("mivo_cox_fit", X, L, yt, dl, 0.5, z0x, 1e-8, 50L, TRUE)),
  quote(core("mivo_cox_fit", X, L, yt, dl, 0.5, z0x, 0, 3L, TRUE)),
  quote(core("cox_pll", matrix(stats::rnorm(n)), yt, dl)),
  # edge sizes
  quote(core("mivo_solver_noX", matrix(0, 0, 0), matrix(0, 0, 1), 1, matrix(0, 0, 0))),
  quote(core("mivo_solver_noX", matrix(0), matrix(1), 1, matrix(1))),
  quote(core("mivo_solver_naive", matrix(0, 1, 0), matrix(0), matrix(1), 1, matrix(1))),
  quote(core("mivo_logistic_fit_noX", matrix(0), matrix(1), 1, matrix(0), 1e-6, 5L, FALSE)),
  quote(core("mivo_cox_fit_noX", matrix(0), matrix(1), matrix(1), 1, matrix(0), 1e-6, 5L, FALSE)),
  quote(core("cox_pll", matrix(0, 0, 1), matrix(0, 0, 1), matrix(0, 0, 1))),
  # conversion failures, at the first and at a late argument
  quote(core("mivo_solver_noX", 1:3, yg, 1, W)),
  quote(core("mivo_cox_fit", X, L, yt, dl, 0.5, z0x, 1e-8, 50L, "yes")),
  quote(core("mivo_logistic_fit", X, L, yb, c(1, 2), z0x, 1e-8, 50L, TRUE)),
  quote(core("mivo_solver_X", X, L, matrix("a", n, 1), 1, W)),
  quote(core("mivo_cox_fit_noX", L, yt, dl, 1, z0, 1e-6, NA_integer_, FALSE)),
  # size errors inside the computation
  quote(core("mivo_solver_noX", L, yg[-1, , drop = FALSE], 1, W)),
  quote(core("mivo_solver_naive", X, L[-1, -1], yg, 1, W)),
  quote(core("mivo_solver_naive", matrix(0, 0, 2), L, yg, 1, W)),
  quote(core("mivo_logistic_fit", X, L, yb, 1, z0, 1e-6, 10L, FALSE)),
  quote(core("mivo_cox_fit_noX", L, yt, dl[-1, , drop = FALSE], 1, z0, 1e-6, 10L, FALSE)),
  quote(core("mivo_cox_fit", X, L, yt[1:3, , drop = FALSE], dl, 1, z0x, 1e-6, 10L, FALSE)),
  quote(core("cox_pll", matrix(0, n + 5, 1), yt, dl)),
  quote(core("mivo_solver_naive", matrix(0, 0, 70000), matrix(0, 0, 0), yg, 1, W)),
  # singular systems and non-finite data
  quote(core("mivo_solver_noX", L, yg, 1, W * 0)),
  quote(core("mivo_solver_X", X, L, yg, 0, W * 0)),
  quote(core("mivo_logistic_fit_noX", L, yb, NaN, z0, 1e-6, 5L, TRUE)),
  quote(core("mivo_cox_fit", X * Inf, L, yt, dl, 1, z0x, 1e-6, 5L, TRUE)),
  quote(core("mivo_logistic_fit", X, L, yb * 50, 1, z0x + 40, 1e-6, 5L, TRUE))
)

for (cl in calls) invisible(quietly(eval(cl)))

# the same core through the R interface, where it is there
if ("cv_lomvara" %in% getNamespaceExports("lomvara")) {
  kd <- lomvara::karate_sim
  interface_calls <- list(
    quote(lomvara::lomvara(y ~ x1 + x2, data = kd, network = lomvara::karate, node = "node",
                           nlambda = 5)),
    quote(lomvara::lomvara(case ~ x1, data = kd, network = lomvara::karate, node = "node",
                           family = "binomial", lambda = c(1, 0.1))),
    quote(lomvara::cv_lomvara(Surv(time, status) ~ x1, data = kd, network = lomvara::karate,
                              node = "node", family = "cox", lambda = c(1, 0.1), nfolds = 3,
                              progress = FALSE)),
    quote(stats::predict(lomvara::lomvara(y ~ x1, data = kd[-5, ], network = lomvara::karate,
                                          node = "node", lambda = 1),
                         newdata = kd[5, ], node = "node"))
  )
  for (cl in interface_calls) invisible(quietly(eval(cl)))
  calls <- c(calls, interface_calls)
}

args <- commandArgs(trailingOnly = TRUE)
if (any(c("tests", "alltests") %in% args) && requireNamespace("testthat", quietly = TRUE)) {
  testthat::test_dir("tests/testthat", package = "lomvara", load_package = "installed",
                     filter = if (!"alltests" %in% args) "call-frame|conversions|least-squares|logistic|cox",
                     reporter = "summary", stop_on_failure = FALSE)
}
n_fuzz <- 0L
if ("fuzz" %in% args) {
  gen <- new.env()
  gen$memory_capped <- FALSE
  sys.source("tools/fuzz-cases.R", envir = gen)
  for (case in gen$cases) {
    if (case$type != "call") next
    invisible(quietly(do.call(.Call, c(list(paste0("lomvara_", case$target)), case$args,
                                       list(PACKAGE = "lomvara")), quote = TRUE)))
    n_fuzz <- n_fuzz + 1L
  }
}
invisible(gc())
cat("valgrind subset: ran", length(calls), "calls and", n_fuzz, "fuzz cases\n")
