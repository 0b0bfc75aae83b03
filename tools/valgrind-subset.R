# A representative set of calls to run under valgrind: every native routine on
# a valid problem (with and without progress printing, and capped), on the
# edge sizes n = 0 and n = 1, and along each of its failure paths (conversion
# errors, size mismatches, singular systems, iteration guards), so that the
# unwinding of every kind of exception is exercised; the sparse engine's
# routines with each of its solvers.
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

# The sparse engine (src/sparse-*.cpp): valid fits of every family with each
# solver, with and without covariates, along a lambda path and capped, with
# several observations on some nodes and none on others; the solver choice,
# with the sampled analysis of a graph past 20,000 nodes; the Cox terms with
# ties; then its failure paths (malformed arguments, singular systems that
# end one lambda of a path, a conjugate gradient that runs out of iterations).
Ls <- methods::as(methods::as(Matrix::Matrix(L, sparse = TRUE), "generalMatrix"), "dMatrix")
Ls[1, 1] <- Ls[1, 1] + 0.5  # no null space: the fit without covariates is not singular
ws <- diag(W)
sp_control <- list(tol = 1e-8, max_iter = 50, verbose = FALSE, solver = "auto", cg_tol = 1e-10,
                   cg_max_iter = 1000, preconditioner = "auto", max_factor_nnz = 2e7,
                   max_factor_flops = 2e8, df = TRUE, df_factor_max = 0, df_exact_max = 1000,
                   df_probes = 20,
                   df_seed = 1, df_rse = 0.01, ties = "breslow", threads = 1,
                   inexact_newton = TRUE)
sp <- function(family, X, y, weights = rep(1, nrow(X)), offset = numeric(nrow(X)),
               node = seq_len(nrow(X)), ridge = numeric(nrow(L)), lambda = 0.5, theta = NULL,
               control = list(), L = Ls) {
  # (counts and 0/1 responses drawn as integers fit as doubles)
  y <- as.matrix(y)
  storage.mode(y) <- "double"
  core("sparse_fit", family, X, L, y, weights, offset, node, ridge, as.double(lambda),
       theta, utils::modifyList(sp_control, control))
}
X0s <- matrix(0, n, 0)
yc <- cbind(as.numeric(yt), as.numeric(dl))
path_n <- 25000L
path_L <- local({
  i <- seq_len(path_n - 1L)
  m <- Matrix::sparseMatrix(c(i, i + 1L, seq_len(path_n)), c(i + 1L, i, seq_len(path_n)),
                            x = c(rep(-1, 2 * (path_n - 1L)), 1, rep(2, path_n - 2L), 1))
  methods::as(m, "generalMatrix")
})
# a 3-D grid of 1,000 nodes, whose gaussian paths solve runs of lambdas from
# one factorisation
grid3 <- local({
  k <- 10L
  id <- array(seq_len(k^3), c(k, k, k))
  e <- rbind(cbind(c(id[-k, , ]), c(id[-1, , ])), cbind(c(id[, -k, ]), c(id[, -1, ])),
             cbind(c(id[, , -k]), c(id[, , -1])))
  A <- Matrix::sparseMatrix(e[, 1], e[, 2], x = 1, dims = c(k^3, k^3))
  A <- A + Matrix::t(A)
  methods::as(Matrix::Diagonal(x = Matrix::rowSums(A)) - A, "generalMatrix")
})
grid3_lambda <- exp(seq(log(1e4), log(1), length.out = 30))
bad_slot <- function(slot, value) { m <- Ls; attr(m, slot) <- value; m }
# 20 observations on the 12 nodes, none on nodes 5 and 9
many <- c(setdiff(seq_len(n), c(5L, 9L)), rep(c(1L, 2L, 12L), length.out = 10))
Xm <- matrix(stats::rnorm(20 * p), 20, p)
sparse_calls <- list()
# (the degrees of freedom from unit solves or probes, then, on the last
# run, through the factor of each lambda's system)
for (solver in c("cholesky", "cg", "auto", "through the factor")) {
  ctl <- if (solver == "through the factor") list(verbose = TRUE, solver = "auto", df_factor_max = 20000)
         else list(verbose = TRUE, solver = solver)
  sparse_calls <- c(sparse_calls, list(
    bquote(sp("gaussian", X, yg, weights = ws, control = .(ctl))),
    bquote(sp("gaussian", X0s, yg, lambda = c(2, 1, 0.5), control = .(ctl))),
    bquote(sp("gaussian", Xm, stats::rnorm(20), node = many, offset = stats::rnorm(20),
              ridge = rep(0.1, n), lambda = c(2, 0), control = .(ctl))),
    bquote(sp("binomial", X, yb, theta = rep(0, n + p), control = .(ctl))),
    bquote(sp("binomial", X0s, yb, lambda = c(1, 0.1), control = .(ctl))),
    bquote(sp("binomial", X, yb, control = .(c(ctl, max_iter = 2)))),
    bquote(sp("binomial", Xm, stats::runif(20), weights = rep(3, 20), node = many, control = .(ctl))),
    bquote(sp("poisson", Xm, stats::rpois(20, 2), node = many, control = .(ctl))),
    bquote(sp("cox", X, yc, control = .(ctl))),
    bquote(sp("cox", X0s, yc, lambda = c(1, 0.2), weights = ws, control = .(ctl))),
    bquote(sp("cox", X, yc, control = .(c(ctl, max_iter = 3)))),
    bquote(sp("cox", Xm, cbind(c(rep(-Inf, 10), rep(0.1, 10)), stats::rexp(20) + 0.2,
                               rep(0:1, 10), rep(1:2, each = 10)),
              node = many, lambda = c(1, 0.1), control = .(c(ctl, ties = "efron"))))
  ))
}
sparse_calls <- c(sparse_calls, list(
  # edge sizes
  quote(sp("gaussian", matrix(0, 1, 0), 1, L = Ls[1, 1, drop = FALSE], ridge = 0)),
  quote(sp("cox", matrix(0, 1, 0), cbind(1, 1), L = Ls[1, 1, drop = FALSE], ridge = 0)),
  quote(sp("gaussian", matrix(0, 0, 0), matrix(0, 0, 1), L = Ls[0, 0], ridge = numeric(0))),
  quote(sp("gaussian", matrix(0, 0, 0), matrix(0, 0, 1), ridge = rep(1, n))),
  # the solver choice
  quote(core("sparse_analyse", Ls, 2e7, 2e8)),
  quote(core("sparse_analyse", Ls, 0, 0)),
  quote(core("sparse_analyse", path_L, 2e7, 2e8)),
  quote(core("sparse_analyse", path_L, 1e3, 1e3)),
  # Cox terms: ties, all tied, no events, one observation, none; Efron,
  # counting process and strata, with a Hessian product
  quote(core("sparse_cox_terms", stats::rnorm(n), yc, ws, "breslow", NULL)),
  quote(core("sparse_cox_terms", stats::rnorm(n), cbind(1, yc[, 2]), ws, "efron", stats::rnorm(n))),
  quote(core("sparse_cox_terms", stats::rnorm(n), cbind(yc[, 1], 0), ws, "breslow", NULL)),
  quote(core("sparse_cox_terms", stats::rnorm(n), cbind(yc[, 1] - 2, yc, rep(1:3, 4)), ws, "efron",
             stats::rnorm(n))),
  quote(core("sparse_cox_terms", 0.3, cbind(2, 1), 1, "breslow", 1)),
  quote(core("sparse_cox_terms", numeric(0), matrix(0, 0, 2), numeric(0), "efron", numeric(0))),
  quote(core("sparse_cox_terms", stats::rnorm(n), yc, ws, "exact", NULL)),
  # failure paths: arguments
  quote(sp("gamma", X, yg)),
  quote(sp(NULL, X, yg)),
  quote(sp("gaussian", X, yg, L = L)),
  quote(sp("gaussian", X, yg, L = {m <- Ls; m[1, 2] <- 3; m})),
  quote(sp("gaussian", X, yg, L = {m <- Ls; m@x[1] <- Inf; m})),
  quote(sp("gaussian", X, yg, L = Ls[-1, -1])),
  quote(sp("gaussian", X, yg, L = bad_slot("i", replace(Ls@i, 2L, n + 3L)))),
  quote(sp("gaussian", X, yg, L = bad_slot("p", Ls@p[-1]))),
  quote(core("sparse_analyse", bad_slot("Dim", c(-1L, -1L)), 2e7, 2e8)),
  quote(sp("gaussian", X, yg[-1, , drop = FALSE])),
  quote(sp("gaussian", X, yg, node = replace(seq_len(n), 3, n + 1L))),
  quote(sp("gaussian", X, yg, weights = replace(ws, 2, NA))),
  quote(sp("gaussian", X, yg, ridge = rep(-1, n))),
  quote(sp("cox", X, yt)),
  quote(sp("gaussian", X, yg, lambda = -1)),
  quote(sp("cox", X, yc, theta = rep(0, n))),
  quote(sp("binomial", X, yb, control = list(solver = "qr"))),
  quote(sp("binomial", X, yb, control = list(tol = NA))),
  quote(core("sparse_fit", "binomial", X, Ls, yb, ws, numeric(n), seq_len(n), numeric(n), 1, NULL,
             "cg")),
  # runs of lambdas solved from one factorisation, and runs that hand the
  # path back to the factorisation
  quote(sp("gaussian", matrix(stats::rnorm(2000), 1000), stats::rnorm(1000),
           weights = replace(rep(1, 1000), seq(1, 1000, by = 10), 0), ridge = numeric(1000),
           lambda = grid3_lambda, L = grid3)),
  quote(sp("gaussian", matrix(stats::rnorm(2000), 1000), stats::rnorm(1000), ridge = numeric(1000),
           lambda = grid3_lambda, L = grid3, control = list(cg_max_iter = 3))),
  quote(sp("gaussian", matrix(stats::rnorm(2000), 1000), numeric(1000), ridge = numeric(1000),
           lambda = grid3_lambda, L = grid3)),
  quote(sp("gaussian", matrix(stats::rnorm(2000), 1000), stats::rnorm(1000), ridge = numeric(1000),
           lambda = c(grid3_lambda, 0.1), L = grid3, control = list(df_factor_max = 20000))),
  # the probes' quadratic forms from one Lanczos run on the conjugate
  # gradient's systems, and a run that hands them back to it
  quote(sp("gaussian", X, yg, weights = ws + 0.1, lambda = c(4, 2, 1, 0.5, 0.2),
           control = list(max_factor_nnz = 0, df_exact_max = 5))),
  quote(sp("gaussian", X, yg, weights = ws + 0.1, lambda = c(4, 2, 1, 0.5, 0.2),
           control = list(max_factor_nnz = 0, cg_max_iter = 2))),
  # failure paths: one lambda of a path
  quote(sp("gaussian", X, yg, weights = ws * 0, lambda = c(1, 0))),
  quote(sp("gaussian", X0s, yg, weights = ws * 0, control = list(solver = "cg"))),
  quote(sp("gaussian", cbind(X, X[, 1]), yg)),
  quote(sp("binomial", X, yb, control = list(solver = "cg", cg_max_iter = 1, cg_tol = 1e-300))),
  quote(sp("gaussian", X, yg, L = Ls - 3 * Matrix::Diagonal(n), lambda = c(5, 0.01))),
  quote(sp("cox", X * 1e300, yc, control = list(verbose = TRUE)))
))
for (cl in sparse_calls) invisible(quietly(eval(cl)))
calls <- c(calls, sparse_calls)

# The selected inverse (src/sparse-selinv.cpp): exact with its entries and
# covariates, the stochastic estimates, an edge size and failure paths.
si <- function(L = Ls, w = diag(W), lambda = 0.7, control = list()) {
  core("sparse_selinv", L, w, lambda, control)
}
selinv_calls <- list(
  quote(si(control = list(X = X, entries = TRUE, ridge = 0.1))),
  quote(si(control = list(estimate = TRUE, probes = 6, lanczos_steps = 5))),
  quote(si(control = list(exact = FALSE, estimate = TRUE, probes = 3))),
  quote(si(L = Ls[1, 1, drop = FALSE], w = 1)),
  quote(si(w = diag(W) * 0)),
  quote(si(L = -Ls)),
  quote(si(L = bad_slot("i", replace(Ls@i, 2L, n + 3L)))),
  quote(si(control = list(X = cbind(X, 1, 1)))),
  quote(si(control = list(exact = FALSE, estimate = TRUE, cg_max_iter = 1))),
  quote(si(control = list(probe = 3)))
)
for (cl in selinv_calls) invisible(quietly(eval(cl)))
calls <- c(calls, selinv_calls)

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
                         newdata = kd[5, ], node = "node")),
    quote(lomvara::lomvara(y ~ x1 + x2, data = kd, network = lomvara::karate, node = "node",
                           nlambda = 5, engine = "sparse")),
    quote(lomvara::lomvara(case ~ x1, data = kd, network = lomvara::karate, node = "node",
                           family = "binomial", lambda = c(1, 0.1), engine = "sparse")),
    quote(lomvara::cv_lomvara(Surv(time, status) ~ x1, data = kd, network = lomvara::karate,
                              node = "node", family = "cox", lambda = c(1, 0.1), nfolds = 3,
                              progress = FALSE, engine = "sparse"))
  )
  for (cl in interface_calls) invisible(quietly(eval(cl)))
  calls <- c(calls, interface_calls)
}

args <- commandArgs(trailingOnly = TRUE)
if (any(c("tests", "alltests") %in% args) && requireNamespace("testthat", quietly = TRUE)) {
  testthat::test_dir("tests/testthat", package = "lomvara", load_package = "installed",
                     filter = if (!"alltests" %in% args) "call-frame|conversions|least-squares|logistic|cox|sparse-engine",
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
