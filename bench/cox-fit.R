# Benchmark of the sparse engine's Cox fits (truncated Newton on the exact
# Hessian). Prints one line per run: graph, nodes, observations, solver,
# seconds, peak memory, the Newton iterations per lambda (smallest, median,
# largest, total) and how the fits ended (status 0 converged, 1 not
# converged, 2 failed, 3 monotone likelihood).
#
#   Rscript bench/cox-fit.R                     # 50-lambda paths at 1e4 and 1e5 nodes
#   Rscript bench/cox-fit.R --sizes=10000       # chosen sizes only
#   Rscript bench/cox-fit.R --graphs=grid,sbm   # chosen graphs (grid, rgg, sbm)
#   Rscript bench/cox-fit.R --big               # adds a Cox and a binomial fit of
#                                               # 1e6 observations on 1e5 nodes
#
# The path is like lomvara()'s default: 50 values log-spaced from
# 100 c / d down to 1e-4 times that (c the mean Hessian diagonal of the
# partial likelihood at eta = 0, d the mean degree), a unit ridge on node 1
# for the common level, 2 covariates, 20% censoring, tolerance 1e-10.

suppressPackageStartupMessages({
  library(Matrix)
  library(lomvara)
})
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "graphs.R"))
source(file.path(here, "common.R"))
sizes <- as.numeric(bench_option(args, "sizes", c(1e4, 1e5)))
graph_names <- bench_option(args, "graphs", c("grid", "rgg", "sbm"))
graphs <- list(grid = grid_graph, rgg = rgg_graph, sbm = sbm_graph)
big <- "--big" %in% args

simulate <- function(L, nobs = nrow(L), seed = 2) {
  set.seed(seed)
  n <- nrow(L)
  node <- if (nobs == n) seq_len(n) else sample.int(n, nobs, TRUE)
  X <- matrix(stats::rnorm(2 * nobs), nobs, 2)
  # a smooth node effect: a few steps of diffusion of white noise
  a <- stats::rnorm(n)
  P <- Matrix::Diagonal(n, 1 / (1 + Matrix::diag(L))) %*% (Matrix::Diagonal(n, Matrix::diag(L)) - L + Matrix::Diagonal(n))
  for (k in 1:5) a <- as.numeric(P %*% a)
  eta <- a[node] + drop(X %*% c(0.5, -0.3))
  list(X = X, node = node, eta = eta,
       y = cbind(stats::rexp(nobs, exp(eta)), stats::rbinom(nobs, 1, 0.8)),
       yb = stats::rbinom(nobs, 1, stats::plogis(eta)))
}

path_lambda <- function(L, d, K = 50) {
  h <- lomvara:::sparse_cox_terms(numeric(nrow(d$y)), d$y)$hess
  lmax <- 100 * max(mean(h), 1e-3) / mean(Matrix::diag(L))
  exp(seq(log(lmax), log(lmax * 1e-4), length.out = K))
}

run <- function(family, L, d, lambda) {
  n <- nrow(L)
  nobs <- length(d$node)
  y <- if (family == "cox") d$y else d$yb
  measure(lomvara:::sparse_engine_path(family, d$X, L, y, rep(1, nobs), numeric(nobs), d$node,
                                       c(1, numeric(n - 1)), lambda, NULL,
                                       list(tol = 1e-10, max_iter = 200)))
}

line <- function(graph, family, n, nobs, s) {
  it <- s$value$iterations
  st <- table(factor(s$value$status, levels = 0:3))
  cat(sprintf("%-5s %-8s %8d %8d %-8s %8.2f %8.0f | %3d %5.1f %4d %6d | %s\n", graph, family,
              as.integer(n), as.integer(nobs), s$value$solver, s$time, s$mem_mb,
              min(it, na.rm = TRUE), stats::median(it, na.rm = TRUE), max(it, na.rm = TRUE),
              sum(it, na.rm = TRUE), paste(names(st), st, sep = ":", collapse = " ")))
  flush.console()
}

cat(sprintf("%-5s %-8s %8s %8s %-8s %8s %8s | %3s %5s %4s %6s | %s\n", "graph", "family", "nodes",
            "obs", "solver", "seconds", "peak_MB", "min", "med", "max", "total", "status counts"))
for (graph in graph_names) for (n in sizes) {
  L <- graphs[[graph]](n)
  d <- simulate(L)
  line(graph, "cox", n, n, run("cox", L, d, path_lambda(L, d)))
}
if (big) {
  # 1e6 observations, 10 per node of a 1e5-node grid, one lambda
  L <- grid_graph(1e5)
  d <- simulate(L, nobs = 1e6)
  lam <- path_lambda(L, d)[25]
  for (family in c("cox", "binomial")) line("grid", family, nrow(L), 1e6, run(family, L, d, lam))
}
