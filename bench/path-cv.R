# Benchmark of lambda paths and cross-validation against single fits, through
# lomvara() and cv_lomvara() end to end (network checks, grid, fits, scores,
# degrees of freedom). Per graph and family it prints:
#   cold50  50 separate lomvara() calls, one at each lambda of the default grid
#   cold8   8 separate lomvara() calls at the grid's 25th lambda (of 50, the
#           upper median)
#   path    one lomvara() call with the default 50-lambda grid, and its ratio
#           to cold8 and cold50
#   cv      cv_lomvara() with 10 folds of nodes at cores = 1 (and the other
#           --cores), against 11 times the measured path (10 folds and the
#           fit to all data); the speed-up of each cores value over cores = 1
#           and whether its cvm, cvsd and fit.preval are identical to the
#           serial run's
#
# Usage, from the package root, against an installed lomvara:
#   Rscript bench/path-cv.R                      # n = 1e5, grid, rgg, sbm
#   Rscript bench/path-cv.R --sizes=10000 --graphs=grid,rgg --families=binomial
#   Rscript bench/path-cv.R --cv-graphs=grid     # cross-validation on these only
#   Rscript bench/path-cv.R --cores=1,2,4 --no-cold50
#   Rscript bench/path-cv.R --df=false           # every call without degrees of freedom
#   Rscript bench/path-cv.R --df-factor-max=0    # probe estimates even where the trace
#                                                # would go through the factor
#
# Data: every node observed once, two covariates, a smooth node effect (as in
# bench/sparse-engine.R). Times are elapsed seconds of this single R process
# (and its forked workers for cores > 1).

suppressPackageStartupMessages({
  library(Matrix)
  library(lomvara)
})
stopifnot(requireNamespace("igraph", quietly = TRUE))  # graphs.R
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "graphs.R"))
source(file.path(here, "common.R"))

sizes <- as.numeric(bench_option(args, "sizes", 1e5))
sizes <- sizes[!is.na(sizes)]
graph_names <- bench_option(args, "graphs", c("grid", "rgg", "sbm"))
families <- bench_option(args, "families", c("gaussian", "binomial"))
cv_graphs <- bench_option(args, "cv-graphs", graph_names)
cores <- sort(unique(c(1L, as.integer(bench_option(args, "cores", c(1, 2, 4))))))
cold50 <- !("--no-cold50" %in% args)
with_df <- !identical(tolower(bench_option(args, "df", "true")), "false")
df_factor_max <- as.numeric(bench_option(args, "df-factor-max", formals(lomvara_control)$df_factor_max))
# (a limit on how the degrees of freedom are taken means nothing without them)
if (!with_df && any(grepl("^--df-factor-max=", args))) stop("--df-factor-max= needs the degrees of freedom on")
control <- lomvara_control(df = with_df, df_factor_max = df_factor_max)

simulate <- function(family, L, p = 2, seed = 2) {
  set.seed(seed)
  n <- nrow(L)
  X <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  a <- stats::rnorm(n)
  P <- Matrix::Diagonal(n, 1 / (1 + Matrix::diag(L))) %*%
    (Matrix::Diagonal(n, Matrix::diag(L)) - L + Matrix::Diagonal(n))
  for (k in 1:5) a <- as.numeric(P %*% a)
  eta <- a + X %*% seq(0.5, by = -0.3, length.out = p)
  y <- if (family == "gaussian") as.numeric(eta + stats::rnorm(n)) else stats::rbinom(n, 1, stats::plogis(eta))
  list(X = X, y = y)
}

line("# lomvara %s, R %s, %s; degrees of freedom %s; machine shared with other jobs (timings noisy: compare within a row)",
     as.character(utils::packageVersion("lomvara")), getRversion(),
     format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
     if (!with_df) "off" else sprintf("on (df_factor_max = %g)", df_factor_max))
line("%-5s %-9s %7s %8s %8s %8s %11s %11s", "graph", "family", "n", "cold50", "cold8", "path",
     "path/cold8", "path/cold50")

cv_rows <- list()
for (n in sizes) for (g in graph_names) {
  L <- get(paste0(g, "_graph"))(n)
  nodes <- paste0("v", seq_len(n))
  dimnames(L) <- list(nodes, nodes)
  for (fam in families) {
    d <- simulate(fam, L)
    # every call on a network new to the session: lomvara() keeps the
    # latest network as read and the latest factorised network's analysis
    # for the next call on it, which would spare the cold fits their
    # reading and ordering
    fit_at <- function(lambda) {
      forget_kept()
      lomvara(d$X, d$y, network = L, node = nodes, family = fam, lambda = lambda, control = control)
    }
    forget_kept()
    t_path <- elapsed(path <- lomvara(d$X, d$y, network = L, node = nodes, family = fam,
                                      control = control))
    lam <- path$lambda
    t8 <- elapsed(for (i in 1:8) fit_at(lam[25]))
    t50 <- if (cold50) elapsed(for (l in lam) fit_at(l)) else NA_real_
    line("%-5s %-9s %7d %8.1f %8.1f %8.1f %11.2f %11.2f", g, fam, as.integer(n), t50, t8, t_path,
         t_path / t8, t_path / t50)
    if (g %in% cv_graphs) {
      set.seed(7)
      foldid <- sample(rep(1:10, length.out = n))
      runs <- lapply(cores, function(k) {
        forget_kept()
        t <- elapsed(cv <- cv_lomvara(d$X, d$y, network = L, node = nodes, family = fam,
                                      foldid = foldid, cores = k, progress = FALSE,
                                      control = control))
        list(time = t, cv = cv)
      })
      serial <- runs[[which(cores == 1L)[1]]]
      for (i in seq_along(cores)) {
        same <- identical(runs[[i]]$cv$cvm, serial$cv$cvm) && identical(runs[[i]]$cv$cvsd, serial$cv$cvsd) &&
          identical(runs[[i]]$cv$fit.preval, serial$cv$fit.preval)
        cv_rows[[length(cv_rows) + 1L]] <- sprintf("%-5s %-9s %7d %5d %8.1f %11.1f %9.2f %8.2f %9s",
                                                   g, fam, as.integer(n), cores[i], runs[[i]]$time,
                                                   11 * t_path, runs[[i]]$time / (11 * t_path),
                                                   serial$time / runs[[i]]$time, same)
      }
    }
  }
}
if (length(cv_rows)) {
  line("")
  line("%-5s %-9s %7s %5s %8s %11s %9s %8s %9s", "graph", "family", "n", "cores", "cv", "11 x path",
       "cv/11path", "speed-up", "identical")
  for (r in cv_rows) line("%s", r)
}
