# Benchmark of threads inside one sparse-engine fit: the same fit on 1, 2
# and 4 threads (lomvara_control(threads = )), its seconds, the speed-up over
# one thread and the largest difference of its coefficients and
# log-likelihood from the one-thread fit (0 when they agree to the bit).
#
#   Rscript bench/threads.R                  # every case below
#   Rscript bench/threads.R --cases=sbm,cox  # chosen cases
#   Rscript bench/threads.R --threads=1,2,8  # chosen thread counts
#   Rscript bench/threads.R --reps=5         # runs per fit, the fastest kept (3)
#
# Cases (one lambda each, through the engine's path entry point, as
# bench/cox-fit.R runs it):
#   sbm       gaussian, block model of 1e5 nodes, one observation per node,
#             2 covariates, the conjugate gradient (auto's choice there)
#   grid      gaussian, grid of 1e6 nodes, solver = "cg"
#   binomial  1e6 observations, 10 per node of a 1e5-node grid, "cg"
#   cox       the same data as survival times (Breslow), "cg"
#   poisson   the same data as counts, "cg"
# The degrees of freedom are left out (df = FALSE): they are the same loops.
# The machine may be shared with other jobs: compare the ratios of one run,
# not the seconds of different runs. The load average is printed before each
# case: threads waiting for a busy core stall every block that follows, so
# on a loaded machine more threads can be slower than one.

suppressPackageStartupMessages({
  library(Matrix)
  library(lomvara)
})
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "graphs.R"))
source(file.path(here, "common.R"))
cases <- bench_option(args, "cases", c("sbm", "grid", "binomial", "cox", "poisson"))
thread_counts <- as.integer(bench_option(args, "threads", c(1, 2, 4)))
reps <- as.integer(bench_option(args, "reps", 3))
load_average <- function() {
  if (file.exists("/proc/loadavg")) strsplit(readLines("/proc/loadavg"), " ")[[1]][1] else "NA"
}

simulate <- function(L, nobs = nrow(L), seed = 2) {
  set.seed(seed)
  n <- nrow(L)
  node <- if (nobs == n) seq_len(n) else rep_len(seq_len(n), nobs)
  X <- matrix(stats::rnorm(2 * nobs), nobs, 2)
  a <- sin(seq_len(n) / sqrt(n) * 3)
  eta <- a[node] + drop(X %*% c(0.5, -0.3))
  list(X = X, node = node, nobs = nobs,
       yg = eta + stats::rnorm(nobs),
       yb = stats::rbinom(nobs, 1, stats::plogis(eta)),
       yp = stats::rpois(nobs, exp(eta)),
       yc = cbind(stats::rexp(nobs, exp(eta)), stats::rbinom(nobs, 1, 0.8)))
}

setups <- list(
  sbm = function() list(L = sbm_graph(1e5), nobs = 1e5, family = "gaussian", y = "yg",
                        lambda = 1, solver = "auto"),
  grid = function() list(L = grid_graph(1e6), nobs = 1e6, family = "gaussian", y = "yg",
                         lambda = 1, solver = "cg"),
  binomial = function() list(L = grid_graph(1e5), nobs = 1e6, family = "binomial", y = "yb",
                             lambda = 1, solver = "cg"),
  cox = function() list(L = grid_graph(1e5), nobs = 1e6, family = "cox", y = "yc",
                        lambda = 1, solver = "cg"),
  poisson = function() list(L = grid_graph(1e5), nobs = 1e6, family = "poisson", y = "yp",
                            lambda = 1, solver = "cg")
)

# The fastest of `reps` runs.
run <- function(s, d, threads) {
  n <- nrow(s$L)
  best <- NULL
  for (r in seq_len(reps)) {
    m <- measure(lomvara:::sparse_engine_path(
      s$family, d$X, s$L, d[[s$y]], rep(1, d$nobs), numeric(d$nobs), d$node,
      c(1, numeric(n - 1)), s$lambda, NULL,
      list(tol = 1e-10, max_iter = 200, solver = s$solver, df = FALSE, threads = threads)))
    if (is.null(best) || m$time < best$time) best <- m
  }
  best
}

cat(sprintf("# cores on this machine: %d (shared with other jobs); fastest of %d runs\n",
            parallel::detectCores(), reps))
cat(sprintf("%-8s %-8s %8s %8s %-8s %7s %8s %7s %6s %6s %9s\n", "case", "family", "nodes", "obs",
            "solver", "threads", "seconds", "speedup", "newton", "cg_it", "max_diff"))
for (cs in cases) {
  s <- setups[[cs]]()
  d <- simulate(s$L, s$nobs)
  cat(sprintf("# %s: load average %s\n", cs, load_average()))
  base <- NULL
  for (k in thread_counts) {
    r <- run(s, d, k)
    f <- r$value
    if (is.null(base)) base <- r
    diff <- max(abs(c(f$alpha - base$value$alpha, f$beta - base$value$beta,
                      f$loglik - base$value$loglik)))
    cat(sprintf("%-8s %-8s %8d %8d %-8s %7d %8.2f %7.2f %6d %6.0f %9.2g\n", cs, s$family,
                nrow(s$L), as.integer(d$nobs), f$solver, f$threads, r$time, base$time / r$time,
                f$iterations[1], f$cg_iterations, diff))
    flush.console()
  }
}
