# Benchmark of the selected inverse of the sparse system A = W + lambda L.
#
# 1. On 2-D grids (default 1e5 and 1e6 nodes): seconds of the fill-reducing
#    ordering, of one numeric factorisation and of the selected inversion
#    (Takahashi's recurrence over that factor), their ratio, the factor's
#    non-zeros and the peak memory of the whole call.
# 2. On a stochastic block-model graph (default 10,000 nodes, whose factor
#    fills in as on social networks): the stochastic Lanczos estimate of
#    log det A and the probe estimate of diag(A^-1) against the exact values
#    from the selected inverse -- error in units of the reported standard
#    error, the quadrature's last-step change, the spread of the standardised
#    errors of the diagonal (about 1 when the standard errors are right) and
#    the seconds of either way.
#
# Usage, from the package root, against an installed lomvara:
#   Rscript bench/selected-inverse.R
#   Rscript bench/selected-inverse.R --sizes=1e5 --sbm=20000 --probes=60 --steps=80
#
# Peak memory: the high-water mark of this R process's resident set during
# the call (see common.R).

suppressPackageStartupMessages({
  library(Matrix)
  library(lomvara)
})
stopifnot(requireNamespace("igraph", quietly = TRUE))  # graphs.R
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "graphs.R"))
source(file.path(here, "common.R"))

sizes <- as.numeric(bench_option(args, "sizes", c(1e5, 1e6)))
sizes <- sizes[!is.na(sizes)]
sbm_n <- as.numeric(bench_option(args, "sbm", 1e4))
probes <- as.numeric(bench_option(args, "probes", 30))
steps <- as.numeric(bench_option(args, "steps", 50))
lambda <- 1
selinv <- lomvara:::sparse_selected_inverse

cat("Selected inversion against one factorisation, 2-D grid, lambda = 1, weights U(0.5, 2)\n")
cat(sprintf("%9s %11s %8s %10s %8s %7s %8s %8s\n", "nodes", "factor nnz", "order s",
            "factor s", "invert s", "ratio", "total s", "peak MB"))
for (n in sizes) {
  L <- grid_graph(n)
  set.seed(1)
  w <- stats::runif(nrow(L), 0.5, 2)
  m <- measure(selinv(L, w, lambda))
  s <- m$value$seconds
  cat(sprintf("%9d %11.0f %8.3f %10.3f %8.3f %7.2f %8.2f %8.0f\n", nrow(L), m$value$factor_nnz,
              s[["order"]], s[["factorise"]], s[["invert"]], s[["invert"]] / s[["factorise"]],
              m$time, m$mem_mb))
  rm(L, m)
  invisible(gc())
}

if (length(sbm_n) && !is.na(sbm_n)) {
  cat(sprintf("\nStochastic estimates against the exact values, block-model graph (%d nodes,",
              as.integer(sbm_n)))
  cat(sprintf(" %d probes, %d Lanczos steps, seed 1)\n", as.integer(probes), as.integer(steps)))
  L <- sbm_graph(sbm_n)
  set.seed(2)
  w <- stats::runif(nrow(L), 0.5, 2)
  exact <- measure(selinv(L, w, lambda))
  est <- measure(selinv(L, w, lambda, exact = FALSE, estimate = TRUE, probes = probes,
                        lanczos_steps = steps, seed = 1))
  e <- est$value$estimate
  x <- exact$value
  z <- (e$diag - x$diag) / e$diag_se
  cat(sprintf("  exact: factor nnz %.0f, %.2f s (order %.2f, factorise %.2f, invert %.2f)\n",
              x$factor_nnz, exact$time, x$seconds[["order"]], x$seconds[["factorise"]],
              x$seconds[["invert"]]))
  cat(sprintf("  estimates: %.2f s, %.0f conjugate-gradient iterations over the probes\n",
              est$time, e$cg_iterations))
  cat(sprintf("  log det: exact %.4f, estimate %.4f, standard error %.4f, error %.2f SE,",
              x$logdet, e$logdet, e$logdet_se, (e$logdet - x$logdet) / e$logdet_se))
  cat(sprintf(" relative error %.2e, last Lanczos step's change %.2e\n",
              abs(e$logdet - x$logdet) / abs(x$logdet), e$lanczos_change))
  cat(sprintf("  diag(A^-1): median relative error %.3f, median relative SE %.3f,",
              stats::median(abs(e$diag - x$diag) / x$diag), stats::median(e$diag_se / x$diag)))
  cat(sprintf(" RMS standardised error %.3f, share beyond 3 SE %.4f\n", sqrt(mean(z^2)),
              mean(abs(z) > 3)))
}
