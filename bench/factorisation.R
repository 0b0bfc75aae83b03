# Benchmark of the sparse engine's Cholesky factor of A = lambda L + diag(d)
# against CHOLMOD (through the Matrix package) on the same matrix. Per graph
# and size it prints, in seconds:
#   analyse     lomvara: the ordering and the symbolic analysis (the factor
#               object made once per fit); CHOLMOD: Cholesky() of A, which
#               orders, analyses and factorises
#   factorise   one numeric factorisation with the analysis reused (the
#               median of --reps): lomvara's set of the factor, CHOLMOD's
#               update() of its factor
#   solve       one right-hand side with the factor (the median of --reps)
#   logdet      the relative difference of the two log-determinants
# lambda = 1 and weights d ~ U(0.5, 2), as in bench/selected-inverse.R.
#
# Usage, from the package root, against an installed lomvara:
#   Rscript bench/factorisation.R                     # grid and rgg, 1e5 and 1e6 nodes
#   Rscript bench/factorisation.R --sizes=1e5 --graphs=grid --reps=5
#
# CHOLMOD runs with the BLAS R is linked to (the reference BLAS on the
# benchmark machine); the engine uses none.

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
graph_names <- bench_option(args, "graphs", c("grid", "rgg"))
reps <- as.integer(bench_option(args, "reps", 3))

median_time <- function(f) stats::median(vapply(seq_len(reps), function(i) elapsed(f()), 0))

line("# lomvara %s, R %s, Matrix %s, %s; lambda = 1; machine shared with other jobs",
     as.character(utils::packageVersion("lomvara")), getRversion(),
     as.character(utils::packageVersion("Matrix")), format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"))
line("%-5s %8s %12s | %9s %9s %9s | %9s %9s %9s | %9s",
     "graph", "n", "L entries", "lomvara", "", "", "CHOLMOD", "", "", "logdet")
line("%-5s %8s %12s | %9s %9s %9s | %9s %9s %9s | %9s",
     "", "", "", "analyse", "factorise", "solve", "analyse", "factorise", "solve", "rel diff")

for (n in sizes) for (g in graph_names) {
  L <- get(paste0(g, "_graph"))(n)
  n <- nrow(L)
  set.seed(1)
  d <- stats::runif(n, 0.5, 2)
  b <- matrix(stats::rnorm(n), n, 1)
  Ls <- methods::as(L, "symmetricMatrix")
  # lomvara's factor, through the routines its smoothing-parameter search uses
  t_new <- elapsed(f <- .Call(lomvara:::lomvara_sparse_factor_new, lomvara:::as_penalty_sparse(Ls)))
  first <- elapsed(ld <- .Call(lomvara:::lomvara_sparse_factor_set, f, 1, d))
  t_fac <- median_time(function() .Call(lomvara:::lomvara_sparse_factor_set, f, 1, d))
  t_sol <- median_time(function() .Call(lomvara:::lomvara_sparse_factor_solve, f, b))
  x <- .Call(lomvara:::lomvara_sparse_factor_solve, f, b)
  rm(f)
  # CHOLMOD on the same matrix
  A <- methods::as(Ls + Matrix::Diagonal(n, d), "symmetricMatrix")
  t_chol <- elapsed(F <- Matrix::Cholesky(A, perm = TRUE, LDL = FALSE))
  t_up <- median_time(function() Matrix::update(F, A))
  t_csol <- median_time(function() Matrix::solve(F, b))
  ld_chol <- as.numeric(Matrix::determinant(A, logarithm = TRUE)$modulus)
  xc <- as.matrix(Matrix::solve(F, b))
  stopifnot(max(abs(x - xc)) <= 1e-8 * max(abs(xc)))
  line("%-5s %8.0f %12.0f | %9.3f %9.3f %9.4f | %9.3f %9.3f %9.4f | %9.1e",
       g, n, length(L@x), t_new + first - t_fac, t_fac, t_sol, t_chol - t_up, t_up, t_csol,
       abs(ld - ld_chol) / abs(ld_chol))
  rm(F, A, L, Ls)
  gc(FALSE)
}
