# Benchmark of the conjugate gradient's preconditioners against the sparse
# Cholesky factorisation. For each graph, size and lambda: one gaussian fit
# of the sparse engine (unit weights, no covariates, no degrees of freedom),
# so one solve of (lambda L + I) alpha = y, with the Jacobi preconditioner,
# the multigrid one, the automatic choice between them, and the engine's
# Cholesky solver; beside them a bare Matrix::solve(Matrix::Cholesky(A), b)
# as the floor of a direct solve. Then lomvara() end to end at one lambda
# (gaussian, default df) with the conjugate gradient forced, Jacobi (the
# previous behaviour) against the default preconditioner, and with the
# default solver.
#
# Usage, from the package root, against an installed lomvara:
#   Rscript bench/preconditioner.R                    # n = 1e4, 1e5
#   Rscript bench/preconditioner.R --big              # adds n = 1e6
#   Rscript bench/preconditioner.R --graphs=grid --sizes=1e5 --lambdas=1,1e4
#
# Times are elapsed seconds of one run each, on a machine shared with other
# jobs: compare the figures of one line (measured back to back), not lines
# of different runs. Jacobi runs are capped at `--jacobi-cap` iterations
# (default 20000) and shown as ">cap" when they stop there; Cholesky runs are
# skipped where the predicted factorisation work is over 2e10.

suppressPackageStartupMessages({
  library(Matrix)
  library(lomvara)
})
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "graphs.R"))
source(file.path(here, "common.R"))

flag <- function(name) paste0("--", name) %in% args
sizes <- as.numeric(bench_option(args, "sizes", c(1e4, 1e5, if (flag("big")) 1e6)))
graph_names <- bench_option(args, "graphs", c("grid", "rgg", "sbm"))
lambdas <- as.numeric(bench_option(args, "lambdas", c(1e-2, 1, 1e2, 1e4, 1e5)))
jacobi_cap <- as.numeric(bench_option(args, "jacobi-cap", 20000))
end_to_end <- !flag("no-lomvara")
max_direct_flops <- 2e10

solve_once <- function(L, y, lam, solver, pre, cap = NULL) {
  n <- nrow(L)
  ctrl <- list(solver = solver, preconditioner = pre)
  if (!is.null(cap)) ctrl$cg_max_iter <- cap
  r <- measure(lomvara:::sparse_engine_path("gaussian", matrix(0, n, 0), L, matrix(y), rep(1, n),
                                            numeric(n), seq_len(n), numeric(n), lam,
                                            control = ctrl))
  f <- r$value
  list(time = r$time, it = f$cg_iterations, ok = f$status == 0, alpha = f$alpha[, 1])
}

cat("lomvara preconditioner benchmark, ", format(Sys.time(), "%Y-%m-%d %H:%M %Z"), ", R ",
    as.character(getRversion()), "; machine shared with other jobs\n", sep = "")
cat("one gaussian fit = one solve of (lambda L + I) a = y; seconds, CG iterations in brackets\n\n")
cat(sprintf("%-5s %8s %7s | %16s | %16s | %16s | %8s %8s | %9s\n", "graph", "n", "lambda",
            "jacobi", "multigrid", "auto", "cholesky", "Matrix", "max diff"))

for (g in graph_names) for (n in sizes) {
  L <- get(paste0(g, "_graph"))(n)
  set.seed(1)
  y <- stats::rnorm(n)
  # the count of the factor stops at 2e8 non-zeros (then NA: no direct solve)
  choice <- lomvara:::choose_sparse_solver(L, max_factor_flops = Inf, max_factor_nnz = 2e8)
  flops <- attr(choice, "factor_flops")
  direct_ok <- is.finite(flops) && flops <= max_direct_flops
  for (lam in lambdas) {
    jac <- solve_once(L, y, lam, "cg", "jacobi", cap = jacobi_cap)
    mg <- solve_once(L, y, lam, "cg", "multigrid")
    au <- solve_once(L, y, lam, "cg", "auto")
    ch <- if (direct_ok) solve_once(L, y, lam, "cholesky", "auto")
    bare <- if (direct_ok) {
      A <- methods::as(lam * L + Matrix::Diagonal(n), "symmetricMatrix")
      measure(as.numeric(Matrix::solve(Matrix::Cholesky(A), y)))
    }
    ref <- if (direct_ok) ch$alpha else mg$alpha
    diff <- max(abs(c(if (jac$ok) jac$alpha - ref, mg$alpha - ref, au$alpha - ref)))
    fmt <- function(r) {
      sprintf("%7.2f [%6s]", r$time, if (r$ok) format(r$it) else paste0(">", format(jacobi_cap)))
    }
    cat(sprintf("%-5s %8.0f %7.0e | %16s | %16s | %16s | %8s %8s | %9.1e\n", g, n, lam,
                fmt(jac), fmt(mg), fmt(au),
                if (direct_ok) sprintf("%8.2f", ch$time) else "skipped",
                if (direct_ok) sprintf("%8.2f", bare$time) else "skipped", diff))
  }
  if (direct_ok) {
    cat(sprintf("      predicted factor: %.3g non-zeros, %.3g operations\n",
                attr(choice, "factor_nnz"), flops))
  } else {
    cat(sprintf("      predicted factorisation work over %.0e operations: direct solves skipped\n",
                max_direct_flops))
  }
}

if (end_to_end) {
  cat("\nlomvara() end to end, gaussian, one lambda, default df (Hutchinson's estimate under CG)\n")
  for (cs in list(list(g = "grid", n = 1e5, lam = 7e4), list(g = "rgg", n = 1e5, lam = 1e3),
                  list(g = "sbm", n = 1e5, lam = 1e3))) {
    L <- get(paste0(cs$g, "_graph"))(cs$n)
    dimnames(L) <- list(as.character(seq_len(cs$n)), as.character(seq_len(cs$n)))
    set.seed(2)
    x <- stats::rnorm(cs$n)
    y <- sin(seq_len(cs$n) / 500) + 0.5 * x + stats::rnorm(cs$n)
    X <- cbind(x = x)
    run <- function(control) {
      measure(lomvara(X, y, network = L, node = rownames(L), lambda = cs$lam, control = control))
    }
    before <- run(lomvara_control(solver = "cg", preconditioner = "jacobi"))
    after <- run(lomvara_control(solver = "cg"))
    default <- run(lomvara_control())
    cat(sprintf("%-5s n = %.0e lambda = %.0e: cg + jacobi %6.2f s | cg + auto %6.2f s | default (%s) %6.2f s | max diff %.1e\n",
                cs$g, cs$n, cs$lam, before$time, after$time,
                as.character(lomvara:::choose_sparse_solver(L)), default$time,
                max(abs(stats::coef(after$value) - stats::coef(default$value)))))
  }
}
