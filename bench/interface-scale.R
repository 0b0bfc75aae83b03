# End-to-end timing of lomvara() with the sparse engine: the whole R
# interface (network checks, penalty, lambda grid, fit, scores, degrees of
# freedom, deviances), not the compiled core alone. For each family and graph
# (2-D grid, random geometric graph) at n = 1e4 and 1e5 nodes it prints one
# line for a single lambda and one for a short default path of five values:
# seconds, peak memory, the degrees of freedom of the first fit (estimated
# beyond 1000 observed nodes) and whether every fit converged.
#
# 90% of the nodes carry an observation, so that the unobserved nodes linked
# to data (kept in the sparse system without a likelihood term) are part of
# every run; two covariates.
#
# Usage, from the package root, against an installed lomvara:
#   Rscript bench/interface-scale.R                 # n = 1e4 and 1e5
#   Rscript bench/interface-scale.R --sizes=10000   # chosen sizes
#   Rscript bench/interface-scale.R --families=gaussian,cox --graphs=grid
#
# Peak memory is the high-water mark of the resident set of this R process
# (VmHWM), reset before each run through /proc/self/clear_refs: everything
# resident, R and the data included, so an upper bound on what the fit needs.

suppressPackageStartupMessages({
  library(Matrix)
  library(lomvara)
})
stopifnot(requireNamespace("igraph", quietly = TRUE))  # graphs.R
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "graphs.R"))
source(file.path(here, "common.R"))

option <- function(name, default) bench_option(args, name, default)
sizes <- as.numeric(option("sizes", c(1e4, 1e5)))
graph_names <- option("graphs", c("grid", "rgg"))
families <- option("families", c("gaussian", "binomial", "cox"))
graphs <- list(grid = grid_graph, rgg = rgg_graph)


# Responses of every family from a smooth field over the graph (a few sweeps
# of neighbour averaging of white noise) plus the covariates.
simulate <- function(L, seed = 1) {
  set.seed(seed)
  n <- nrow(L)
  A <- Matrix::Diagonal(n, Matrix::diag(L)) - L
  field <- stats::rnorm(n)
  for (s in 1:10) field <- as.numeric(A %*% field) / pmax(Matrix::diag(L), 1)
  field <- field / stats::sd(field)
  X <- matrix(stats::rnorm(2 * n), n, 2, dimnames = list(NULL, c("x1", "x2")))
  eta <- field + X %*% c(0.5, -0.3)
  obs <- sort(sample.int(n, round(0.9 * n)))
  time <- stats::rexp(n, exp(eta))
  censor <- stats::rexp(n, 0.5 * stats::median(exp(eta)))
  list(obs = obs, X = X[obs, , drop = FALSE], node = as.character(obs),
       gaussian = as.numeric(eta + stats::rnorm(n))[obs],
       binomial = stats::rbinom(n, 1, stats::plogis(eta))[obs],
       cox = cbind(time = pmin(time, censor), status = as.numeric(time <= censor))[obs, ])
}

cat(sprintf("%-5s %-8s %7s %-8s %8s %8s %9s %5s\n",
            "graph", "family", "n", "lambda", "seconds", "peak_MB", "df[1]", "conv"))
for (n in sizes) for (g in graph_names) {
  L <- graphs[[g]](n)
  dimnames(L) <- list(as.character(seq_len(n)), as.character(seq_len(n)))
  sim <- simulate(L)
  for (fam in families) for (path in c(FALSE, TRUE)) {
    lam <- if (path) NULL else 1
    # every call as on a network new to the session (lomvara() keeps the
    # latest network's reading and analysis for the next call on it)
    forget_kept()
    m <- measure(tryCatch(
      lomvara(sim$X, sim[[fam]], network = L, node = sim$node, family = fam,
              lambda = lam, nlambda = 5L, engine = "sparse"),
      error = function(e) e))
    f <- m$value
    if (inherits(f, "error")) {
      cat(sprintf("%-5s %-8s %7.0f %-8s failed: %s\n", g, fam, n, if (path) "path(5)" else "1",
                  conditionMessage(f)))
      next
    }
    cat(sprintf("%-5s %-8s %7.0f %-8s %8.2f %8.0f %9.1f %5s\n", g, fam, n,
                if (path) "path(5)" else "1", m$time, m$mem_mb, f$df[1], all(f$converged)))
  }
}
