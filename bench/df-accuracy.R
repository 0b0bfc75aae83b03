# Accuracy of the degrees of freedom that lomvara() estimates from random
# probes on large networks, against the exact trace of the same fits. Per
# graph and family: one lomvara() call with the default 50-lambda path and
# the exact trace (through the factor, `df_factor_max` raised past the
# network), and one with the probes (`df_factor_max = 0`), the data and the
# path the same. It prints the relative error of the estimate (estimate /
# exact - 1) at the path's first three lambdas (the largest, where the trace
# is a few units), the largest and the root mean square relative error over
# the first 20 and over all 50 lambdas, the probes taken (smallest and
# largest per lambda), and the seconds of each call. One path shows one draw
# of the probes; a second table gives their spread: at the path's 1st and
# 10th lambdas, fits with the probes of `--seeds` seeds (12 by default) and
# the exact trace, with the mean and standard deviation of the estimates
# relative to it and the mean's error in its own standard errors (a bias
# shows as a large z).
#
# Usage, from the package root, against an installed lomvara:
#   Rscript bench/df-accuracy.R                        # grid, 10,000 and 50,000 nodes
#   Rscript bench/df-accuracy.R --sizes=2500 --graphs=grid,rgg --families=gaussian
#   Rscript bench/df-accuracy.R --seeds=0                 # the paths only
#
# Data: every node observed once, two covariates, a smooth node effect (as in
# bench/path-cv.R).

suppressPackageStartupMessages({
  library(Matrix)
  library(lomvara)
})
stopifnot(requireNamespace("igraph", quietly = TRUE))  # graphs.R
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "graphs.R"))
source(file.path(here, "common.R"))

sizes <- as.numeric(bench_option(args, "sizes", c(1e4, 5e4)))
sizes <- sizes[!is.na(sizes)]
graph_names <- bench_option(args, "graphs", "grid")
families <- bench_option(args, "families", c("gaussian", "binomial"))
seeds <- as.integer(bench_option(args, "seeds", 12))

simulate <- function(family, n, p = 2, seed = 2) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  eta <- sin(seq_len(n) / 50) + drop(X %*% seq(0.5, by = -0.3, length.out = p))
  y <- if (family == "gaussian") eta + stats::rnorm(n) else stats::rbinom(n, 1, stats::plogis(eta))
  list(X = X, y = y)
}

line("# lomvara %s, R %s, %s; relative errors of the probe estimates against the exact trace",
     as.character(utils::packageVersion("lomvara")), getRversion(),
     format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"))
line("%-5s %-9s %7s %8s %8s %8s %9s %9s %9s %7s %8s %8s", "graph", "family", "n", "first", "second",
     "third", "max", "rms20", "rms50", "probes", "exact s", "probe s")
spread <- list()
for (n in sizes) for (g in graph_names) {
  L <- get(paste0(g, "_graph"))(n)
  nodes <- paste0("v", seq_len(nrow(L)))
  dimnames(L) <- list(nodes, nodes)
  for (fam in families) {
    d <- simulate(fam, nrow(L))
    fit <- function(...) {
      forget_kept()
      lomvara(d$X, d$y, network = L, node = nodes, family = fam, control = lomvara_control(...))
    }
    t_exact <- elapsed(exact <- fit(df_factor_max = 2 * nrow(L), solver = "cholesky"))
    t_probe <- elapsed(est <- fit(df_factor_max = 0, solver = "cholesky"))
    rel <- est$df / exact$df - 1
    taken <- est$df_probes
    line("%-5s %-9s %7d %8.4f %8.4f %8.4f %9.4f %9.4f %9.4f %3s-%-3s %8.1f %8.1f", g, fam,
         as.integer(nrow(L)), rel[1], rel[2], rel[3], max(abs(rel)), sqrt(mean(rel[1:20]^2)),
         sqrt(mean(rel^2)), if (is.null(taken)) "?" else min(taken),
         if (is.null(taken)) "?" else max(taken), t_exact, t_probe)
    if (seeds > 0) {
      at <- c(1L, 10L)
      one <- function(...) {
        lomvara(d$X, d$y, network = L, node = nodes, family = fam, lambda = exact$lambda[at],
                control = lomvara_control(...))$df
      }
      truth <- one(df_factor_max = 2 * nrow(L), solver = "cholesky")
      est <- vapply(seq_len(seeds), function(s) {
        one(df_factor_max = 0, solver = "cholesky", df_seed = s)
      }, numeric(length(at)))
      for (i in seq_along(at)) {
        spread[[length(spread) + 1L]] <- sprintf(
          "%-5s %-9s %7d %6d %9.3f %9.4f %9.4f %7.2f", g, fam, as.integer(nrow(L)), at[i], truth[i],
          mean(est[i, ]) / truth[i] - 1, stats::sd(est[i, ]) / truth[i],
          (mean(est[i, ]) - truth[i]) / (stats::sd(est[i, ]) / sqrt(seeds)))
      }
    }
  }
}
if (length(spread)) {
  line("")
  line("over %d seeds of the probes:", seeds)
  line("%-5s %-9s %7s %6s %9s %9s %9s %7s", "graph", "family", "n", "lambda", "exact", "mean rel",
       "sd rel", "z mean")
  for (r in spread) line("%s", r)
}
