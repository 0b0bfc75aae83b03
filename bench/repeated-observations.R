# End-to-end timing of lomvara() with several observations per node: a 2-D
# grid of n nodes carrying `per` observations each on average (Poisson
# numbers of rows, so that some nodes have none), for every family, at one
# lambda and along a default path of five values; beside it, the same
# network with one observation per node (the layout of
# bench/interface-scale.R), to show that one row per node did not get slower.
# Prints seconds, peak memory, the number of rows and whether every fit
# converged.
#
# Usage, from the package root, against an installed lomvara:
#   Rscript bench/repeated-observations.R                  # n = 1e5, 10 rows per node
#   Rscript bench/repeated-observations.R --sizes=10000 --per=5 --families=poisson

suppressPackageStartupMessages({
  library(Matrix)
  library(lomvara)
})
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "common.R"))
option <- function(name, default) bench_option(args, name, default)
sizes <- as.numeric(option("sizes", 1e5))
per <- as.numeric(option("per", 10))
families <- option("families", c("gaussian", "binomial", "poisson", "cox"))

# side x side grid Laplacian with node names "1".."n"
grid_laplacian <- function(n) {
  side <- ceiling(sqrt(n))
  P <- Matrix::bandSparse(side, k = 1, diagonals = list(rep(1, side - 1)), symmetric = TRUE)
  I <- Matrix::Diagonal(side)
  A <- methods::as(kronecker(P, I) + kronecker(I, P), "generalMatrix")[seq_len(n), seq_len(n)]
  L <- Matrix::Diagonal(n, Matrix::rowSums(A)) - A
  dimnames(L) <- list(as.character(seq_len(n)), as.character(seq_len(n)))
  L
}

simulate <- function(L, per, seed = 1) {
  set.seed(seed)
  n <- nrow(L)
  A <- Matrix::Diagonal(n, Matrix::diag(L)) - L
  field <- stats::rnorm(n)
  for (s in 1:10) field <- as.numeric(A %*% field) / pmax(Matrix::diag(L), 1)
  field <- field / stats::sd(field)
  rows <- if (per == 1) rep(1L, n) else stats::rpois(n, per)
  node <- rep(seq_len(n), rows)
  m <- length(node)
  X <- matrix(stats::rnorm(2 * m), m, 2, dimnames = list(NULL, c("x1", "x2")))
  eta <- field[node] + X %*% c(0.5, -0.3)
  time <- stats::rexp(m, exp(eta))
  censor <- stats::rexp(m, 0.5 * stats::median(exp(eta)))
  list(X = X, node = as.character(node),
       gaussian = as.numeric(eta + stats::rnorm(m)),
       binomial = stats::rbinom(m, 1, stats::plogis(eta)),
       poisson = stats::rpois(m, exp(eta)),
       cox = survival::Surv(pmin(time, censor), as.numeric(time <= censor)))
}

cat(sprintf("%-8s %7s %8s %-8s %8s %8s %5s\n", "family", "nodes", "rows", "lambda", "seconds",
            "peak_MB", "conv"))
for (n in sizes) {
  L <- grid_laplacian(n)
  for (k in unique(c(1, per))) {
    sim <- simulate(L, k)
    for (fam in families) for (path in c(FALSE, TRUE)) {
      m <- measure(tryCatch(
        lomvara(sim$X, sim[[fam]], network = L, node = sim$node, family = fam,
                lambda = if (path) NULL else 1, nlambda = 5L, engine = "sparse"),
        error = function(e) e))
      f <- m$value
      if (inherits(f, "error")) {
        cat(sprintf("%-8s %7.0f %8.0f failed: %s\n", fam, n, length(sim$node), conditionMessage(f)))
        next
      }
      cat(sprintf("%-8s %7.0f %8.0f %-8s %8.2f %8.0f %5s\n", fam, n, length(sim$node),
                  if (path) "path(5)" else "1", m$time, m$mem_mb, all(f$converged)))
    }
  }
}
