# Benchmark of the sparse engine. Prints one line per run: time, peak memory,
# solver, Newton iterations, and beside it in the same run the dense entry
# points (small n), a bare sparse solve of the same system as the floor, and
# mgcv's Markov-random-field smooth with fixed smoothing parameter, with the
# largest coefficient difference.
#
# Usage, from the package root, against an installed lomvara:
#   Rscript bench/sparse-engine.R                # n = 1e3, 1e4, 1e5
#   Rscript bench/sparse-engine.R --big          # adds the n = 1e6 gaussian runs
#   Rscript bench/sparse-engine.R --sizes=1000   # chosen sizes only (none: --sizes=)
#   Rscript bench/sparse-engine.R --graphs=rgg,sbm
#   Rscript bench/sparse-engine.R --no-mgcv --no-dense
#
# Peak memory is the high-water mark of the resident set of this R process
# (VmHWM) during the run, reset before each run through /proc/self/clear_refs:
# everything resident, R and the data included, so an upper bound on what
# the fit itself needs.

suppressPackageStartupMessages({
  library(Matrix)
  library(lomvara)
})
stopifnot(requireNamespace("igraph", quietly = TRUE))  # graphs.R
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "graphs.R"))
source(file.path(here, "common.R"))

flag <- function(name) paste0("--", name) %in% args
sizes <- as.numeric(bench_option(args, "sizes", c(1e3, 1e4, 1e5)))
sizes <- sizes[!is.na(sizes)]
graph_names <- bench_option(args, "graphs", c("grid", "rgg", "sbm"))
big <- flag("big")
run_dense <- !flag("no-dense")
run_mgcv <- !flag("no-mgcv") && requireNamespace("mgcv", quietly = TRUE)
lambda <- 1
# Newton tolerance: the Cox steps use the diagonal of the Hessian only and
# converge linearly; from 10,000 nodes on their relative change stalls between
# 1e-7 and 1e-6, so there they stop at 1e-6 (logistic steps converge fast).
tol_for <- function(family, n) if (family == "cox" && n > 1000) 1e-6 else if (family == "cox") 1e-7 else 1e-8
max_iter <- 200L

# --- memory ---------------------------------------------------------------
# status_kb(), measure() and line() come from common.R

# --- data -------------------------------------------------------------------
simulate <- function(family, L, p = 2, seed = 2) {
  set.seed(seed)
  n <- nrow(L)
  X <- matrix(stats::rnorm(n * p), n, p)
  beta <- seq(0.5, by = -0.3, length.out = p)
  # a smooth node effect: a few steps of diffusion of white noise
  a <- stats::rnorm(n)
  P <- Matrix::Diagonal(n, 1 / (1 + Matrix::diag(L))) %*% (Matrix::Diagonal(n, Matrix::diag(L)) - L + Matrix::Diagonal(n))
  for (k in 1:5) a <- as.numeric(P %*% a)
  eta <- a + X %*% beta
  out <- list(X = X, y = NULL, delta = NULL)
  if (family == "gaussian") out$y <- as.numeric(eta + stats::rnorm(n))
  if (family == "binomial") out$y <- stats::rbinom(n, 1, stats::plogis(eta))
  if (family == "cox") {
    t_event <- stats::rexp(n, exp(eta))
    t_cens <- stats::rexp(n, 0.3 * exp(mean(eta)))
    out$y <- pmin(t_event, t_cens)
    out$delta <- as.numeric(t_event <= t_cens)
  }
  out
}

# One observation per node, unit weights, no offset and no ridge; the first
# lambda's fit with its solver and iterations.
engine_fit <- function(family, X, L, d, ctrl) {
  n <- nrow(L)
  y <- if (family == "cox") cbind(d$y, d$delta) else d$y
  f <- lomvara:::sparse_engine_path(family, X, L, y, rep(1, n), numeric(n), seq_len(n),
                                    numeric(n), lambda, NULL, ctrl)
  list(alpha = f$alpha[, 1], beta = f$beta[, 1], iterations = f$iterations[1],
       solver = f$solver, status = f$status[1])
}

# --- reference fits -----------------------------------------------------------
dense_fit <- function(family, d, Ld, tol) {
  n <- nrow(Ld); p <- ncol(d$X); theta0 <- matrix(0, n + p, 1)
  switch(family,
    gaussian = .Call("lomvara_mivo_solver_naive", d$X, Ld, matrix(d$y), lambda, diag(n),
                     PACKAGE = "lomvara")[, 1],
    binomial = .Call("lomvara_mivo_logistic_fit", d$X, Ld, matrix(d$y), lambda, theta0, tol,
                     max_iter, FALSE, PACKAGE = "lomvara")[, 1],
    cox = .Call("lomvara_mivo_cox_fit", d$X, Ld, matrix(d$y), matrix(d$delta), lambda, theta0,
                tol, max_iter, FALSE, PACKAGE = "lomvara")[, 1])
}

# Bare sparse solve of the gaussian system (I + lambda L) alpha = y by CHOLMOD.
floor_cholesky <- function(L, y) as.numeric(Matrix::solve(Matrix::Cholesky(Matrix::Diagonal(nrow(L)) + lambda * L), y))

# Plain Jacobi-preconditioned CG in R on the same system, same tolerance.
floor_cg <- function(L, y, tol = 1e-10) {
  A <- Matrix::Diagonal(nrow(L)) + lambda * L
  dinv <- 1 / Matrix::diag(A)
  x <- numeric(length(y)); r <- y; z <- dinv * r; q <- z; rz <- sum(r * z)
  stop_at <- tol * sqrt(sum(y^2))
  for (k in seq_len(10000)) {
    Aq <- as.numeric(A %*% q)
    step <- rz / sum(q * Aq)
    x <- x + step * q; r <- r - step * Aq
    if (sqrt(sum(r^2)) < stop_at) break
    z <- dinv * r; rz_new <- sum(r * z); q <- z + (rz_new / rz) * q; rz <- rz_new
  }
  x
}

# mgcv: y ~ X + s(node, bs = "mrf") with the smoothing parameter fixed so that
# its penalty equals lambda alpha' L alpha (mgcv rescales S by S.scale).
# A full-rank smooth has as many coefficients as nodes, so with the
# covariates the model has more coefficients than data, which gam() refuses;
# three extra rows that cannot influence the fit are added: weight 0
# (gaussian), 1e-13 (binomial, where gam wants positive weights) or, for Cox, censored before the first event time, so
# in no risk set (cox.ph takes the event indicators as weights).
mgcv_fit <- function(family, d, Ld) {
  n <- nrow(Ld)
  node <- factor(seq_len(n))
  pen <- Ld; dimnames(pen) <- list(levels(node), levels(node))
  pad <- 1:3
  y <- c(d$y, if (family == "cox") rep(min(d$y) / 2, 3) else d$y[pad])
  w <- switch(family, cox = c(d$delta, 0, 0, 0), gaussian = c(rep(1, n), 0, 0, 0),
              binomial = c(rep(1, n), 1e-13, 1e-13, 1e-13))  # gam needs w > 0 here
  df <- data.frame(y = y, x1 = c(d$X[, 1], d$X[pad, 1]), x2 = c(d$X[, 2], d$X[pad, 2]),
                   node = factor(c(seq_len(n), pad), levels = levels(node)), w = w)
  fam <- switch(family, gaussian = stats::gaussian(), binomial = stats::binomial(),
                cox = mgcv::cox.ph())
  form <- y ~ x1 + x2 + s(node, bs = "mrf", xt = list(penalty = pen), k = n)
  G <- mgcv::gam(form, data = df, family = fam, weights = w, fit = FALSE)
  sp <- lambda * G$smooth[[1]]$S.scale
  fit <- mgcv::gam(form, data = df, family = fam, weights = w, sp = sp)
  pr <- stats::predict(fit, type = "terms")[seq_len(n), , drop = FALSE]
  base <- if (family == "cox") 0 else stats::coef(fit)[["(Intercept)"]]
  c(base + pr[, "s(node)"], stats::coef(fit)[c("x1", "x2")])
}

# --- runs ---------------------------------------------------------------------
line("%-5s %-8s %8s %-9s %4s %9s %8s | %9s %8s | %9s %-5s | %9s %9s",
     "graph", "family", "n", "solver", "it", "sparse_s", "peak_MB",
     "dense_s", "diff", "floor_s", "kind", "mgcv_s", "diff")
graphs <- list(grid = grid_graph, rgg = rgg_graph, sbm = sbm_graph)
cases <- expand.grid(family = c("gaussian", "binomial", "cox"), n = sizes, graph = graph_names,
                     stringsAsFactors = FALSE)
if (big) {
  cases <- rbind(cases, data.frame(n = 1e6, family = "gaussian",
                                   graph = intersect(c("grid", "sbm"), graph_names)))
}
current <- ""
for (k in seq_len(nrow(cases))) {
  cs <- cases[k, ]; n <- cs$n; family <- cs$family
  key <- paste(cs$graph, n)
  if (key != current) { L <- NULL; gc(FALSE); L <- graphs[[cs$graph]](n); current <- key }
  d <- simulate(family, L)
  tol <- tol_for(family, n)
  ctrl <- list(tol = tol, max_iter = max_iter)
  s <- measure(engine_fit(family, d$X, L, d, ctrl))
  theta <- c(s$value$alpha, s$value$beta)
  centre <- function(t) if (family == "cox") c(t[1:n] - mean(t[1:n]), t[-(1:n)]) else t

  dense_t <- NA; dense_d <- NA
  if (run_dense && n <= 1000) {
    r <- measure(dense_fit(family, d, as.matrix(L), tol))
    dense_t <- r$time; dense_d <- max(abs(centre(r$value) - centre(theta)))
  }
  if (family == "gaussian") {
    # the floor solves the system without covariates; so does this sparse run
    s0 <- measure(engine_fit("gaussian", matrix(0, n, 0), L, d, list()))
    # floors: CHOLMOD's Cholesky wherever it fits (on the block model only up
    # to 10,000 nodes, where its factor already holds 13 million entries),
    # and a plain R conjugate gradient where the engine chose CG
    floors <- character()
    if (cs$graph != "sbm" || n <= 1e4) floors <- "chol"
    if (s0$value$solver == "cg" || cs$graph == "sbm") floors <- c(floors, "R-cg")
    for (kind in floors) {
      f <- measure(if (kind == "R-cg") floor_cg(L, d$y) else floor_cholesky(L, d$y))
      line("%-5s %-8s %8d %-9s %4d %9.3f %8.0f | %9s %8s | %9.3f %-5s | %9s %9s   (no covariates; diff to floor %.1e)",
           cs$graph, "gauss-p0", as.integer(n), s0$value$solver, 1L, s0$time, s0$mem_mb, "", "",
           f$time, kind, "", "", max(abs(s0$value$alpha - f$value)))
    }
  }
  mgcv_t <- NA; mgcv_d <- NA
  if (run_mgcv && n <= 1000 && cs$graph == "grid") {
    m <- measure(mgcv_fit(family, d, as.matrix(L)))
    mgcv_t <- m$time; mgcv_d <- max(abs(centre(m$value) - centre(theta)))
  }
  fmt <- function(x, f) if (is.na(x)) "" else sprintf(f, x)
  line("%-5s %-8s %8d %-9s %4d %9.3f %8.0f | %9s %8s | %9s %-5s | %9s %9s",
       cs$graph, family, as.integer(n), s$value$solver, s$value$iterations, s$time, s$mem_mb,
       fmt(dense_t, "%9.3f"), fmt(dense_d, "%8.1e"), "", "", fmt(mgcv_t, "%9.2f"), fmt(mgcv_d, "%9.1e"))
}
