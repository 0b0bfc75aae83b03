# Benchmark of Cox fits against the binomial fit on the same data and
# network, measured in the same run (the machine may be shared: compare the
# ratios, not the seconds). Parts:
#
#   paths  50-lambda sparse-engine paths, Cox and binomial, at each size and
#          graph: one line per run (graph, family, nodes, observations,
#          solver, seconds, peak memory, Newton iterations per lambda:
#          smallest, median, largest, total; how the fits ended: status 0
#          converged, 1 not converged, 2 failed, 3 monotone likelihood), and
#          the ratio of the Cox time to the binomial time
#   big    1e6 observations, 10 per node of a 1e5-node grid, one lambda:
#          Cox against binomial, on the engine alone and end to end through
#          lomvara()
#   interface  the default path as a user calls it, end to end through
#          lomvara() (default grid with its top found by single fits,
#          degrees of freedom, default controls, engine "auto"), Cox
#          against binomial on the same network and data, at each size and
#          graph: seconds, the grid's length and how many fits converged
#   dense  the dense engine's Cox fit (lomvara(engine = "dense")) at 1000
#          nodes of a grid against mgcv's gam(cox.ph(), s(node, bs = "mrf"))
#          at the same fixed penalty
#
#   Rscript bench/cox-fit.R                        # paths at 1e5 nodes, all graphs
#   Rscript bench/cox-fit.R --parts=big,dense
#   Rscript bench/cox-fit.R --parts=interface --sizes=100000
#   Rscript bench/cox-fit.R --sizes=10000 --graphs=grid,sbm
#
# The path is like lomvara()'s default: 50 values log-spaced from 100 c / d
# down to 1e-4 times that (c the family's mean curvature per observation at
# eta = 0: the mean Hessian diagonal of the partial likelihood, 1/4 for the
# binomial; d the mean degree), a unit ridge on node 1 for the common level,
# 2 covariates, 20% censoring, tolerance 1e-10.

suppressPackageStartupMessages({
  library(Matrix)
  library(lomvara)
})
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "graphs.R"))
source(file.path(here, "common.R"))
parts <- bench_option(args, "parts", "paths")
sizes <- as.numeric(bench_option(args, "sizes", 1e5))
graph_names <- bench_option(args, "graphs", c("grid", "rgg", "sbm"))
graphs <- list(grid = grid_graph, rgg = rgg_graph, sbm = sbm_graph)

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

path_lambda <- function(family, L, d, K = 50) {
  c0 <- if (family == "cox") mean(lomvara:::sparse_cox_terms(numeric(nrow(d$y)), d$y)$hess) else 0.25
  lmax <- 100 * max(c0, 1e-3) / mean(Matrix::diag(L))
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

line <- function(graph, family, n, nobs, s, extra = "") {
  it <- s$value$iterations
  st <- table(factor(s$value$status, levels = 0:3))
  cat(sprintf("%-5s %-8s %8d %8d %-8s %8.2f %8.0f | %3d %5.1f %4d %6d | %s%s\n", graph, family,
              as.integer(n), as.integer(nobs), s$value$solver, s$time, s$mem_mb,
              min(it, na.rm = TRUE), stats::median(it, na.rm = TRUE), max(it, na.rm = TRUE),
              sum(it, na.rm = TRUE), paste(names(st), st, sep = ":", collapse = " "), extra))
  flush.console()
}
header <- function() {
  cat(sprintf("%-5s %-8s %8s %8s %-8s %8s %8s | %3s %5s %4s %6s | %s\n", "graph", "family",
              "nodes", "obs", "solver", "seconds", "peak_MB", "min", "med", "max", "total",
              "status counts"))
}
ratio <- function(cox, binomial) sprintf("   cox / binomial %.2f", cox$time / binomial$time)

if ("paths" %in% parts) {
  cat("# 50-lambda paths (sparse engine)\n")
  header()
  for (graph in graph_names) for (n in sizes) {
    L <- graphs[[graph]](n)
    d <- simulate(L)
    b <- run("binomial", L, d, path_lambda("binomial", L, d))
    line(graph, "binomial", n, n, b)
    cx <- run("cox", L, d, path_lambda("cox", L, d))
    line(graph, "cox", n, n, cx, ratio(cx, b))
  }
}

if ("interface" %in% parts) {
  cat("# the default path through lomvara(), end to end\n")
  cat(sprintf("%-5s %-8s %8s %8s %-8s %7s %9s\n", "graph", "family", "nodes", "seconds",
              "peak_MB", "nlambda", "converged"))
  for (graph in graph_names) for (n in sizes) {
    L <- graphs[[graph]](n)
    d <- simulate(L)
    df <- data.frame(time = d$y[, 1], status = d$y[, 2], yb = d$yb, x1 = d$X[, 1],
                     x2 = d$X[, 2], node = d$node)
    one <- function(family, s, extra = "") {
      cat(sprintf("%-5s %-8s %8d %8.2f %8.0f %7d %9d%s\n", graph, family, as.integer(n), s$time,
                  s$mem_mb, length(s$value$lambda), sum(s$value$converged), extra))
      flush.console()
    }
    tb <- measure(lomvara(yb ~ x1 + x2, data = df, network = L, node = "node",
                          family = "binomial"))
    one("binomial", tb)
    tc <- measure(lomvara(survival::Surv(time, status) ~ x1 + x2, data = df, network = L,
                          node = "node", family = "cox"))
    one("cox", tc, ratio(tc, tb))
  }
}

if ("big" %in% parts) {
  # 1e6 observations, 10 per node of a 1e5-node grid, one lambda
  cat("# 1e6 observations on a 1e5-node grid, one lambda\n")
  L <- grid_graph(1e5)
  d <- simulate(L, nobs = 1e6)
  header()
  lam <- list(cox = path_lambda("cox", L, d)[25], binomial = path_lambda("binomial", L, d)[25])
  b <- run("binomial", L, d, lam$binomial)
  line("grid", "binomial", nrow(L), 1e6, b)
  cx <- run("cox", L, d, lam$cox)
  line("grid", "cox", nrow(L), 1e6, cx, ratio(cx, b))
  # end to end: the formula, the response's checks, the fit and its diagnostics
  df <- data.frame(time = d$y[, 1], status = d$y[, 2], yb = d$yb, x1 = d$X[, 1], x2 = d$X[, 2],
                   node = d$node)
  tb <- measure(lomvara(yb ~ x1 + x2, data = df, network = L, node = "node", family = "binomial",
                        lambda = lam$binomial, engine = "sparse"))
  tc <- measure(lomvara(survival::Surv(time, status) ~ x1 + x2, data = df, network = L,
                        node = "node", family = "cox", lambda = lam$cox, engine = "sparse"))
  cat(sprintf("lomvara() end to end: binomial %.2f s (converged %s), cox %.2f s (converged %s);%s\n",
              tb$time, tb$value$converged, tc$time, tc$value$converged, ratio(tc, tb)))
}

if ("dense" %in% parts) {
  # mgcv: time ~ X + s(node, bs = "mrf") with cox.ph() and the smoothing
  # parameter fixed so that its penalty equals lambda alpha' L alpha (mgcv
  # rescales S by S.scale). A full-rank smooth has as many coefficients as
  # nodes, so with the covariates the model has more coefficients than data;
  # three rows censored before the first event time (in no risk set) are
  # added, which cannot influence the fit.
  cat("# the dense engine's Cox fit at 1000 nodes against mgcv, one fixed lambda\n")
  if (!requireNamespace("mgcv", quietly = TRUE)) {
    cat("mgcv is not installed: skipped\n")
  } else {
    L <- grid_graph(1000)
    n <- nrow(L)
    d <- simulate(L)
    lam <- path_lambda("cox", L, d)[25]
    df <- data.frame(time = d$y[, 1], status = d$y[, 2], x1 = d$X[, 1], x2 = d$X[, 2],
                     node = seq_len(n))
    fit_dense <- function() {
      lomvara(survival::Surv(time, status) ~ x1 + x2, data = df, network = L, node = "node",
              family = "cox", lambda = lam, engine = "dense", ties = "breslow")
    }
    fit_sparse <- function() {
      lomvara(survival::Surv(time, status) ~ x1 + x2, data = df, network = L, node = "node",
              family = "cox", lambda = lam, engine = "sparse", ties = "breslow")
    }
    fit_mgcv <- function() {
      pen <- as.matrix(L)
      lv <- as.character(seq_len(n))
      dimnames(pen) <- list(lv, lv)
      pad <- 1:3
      g <- data.frame(time = c(df$time, rep(min(df$time) / 2, 3)), w = c(df$status, 0, 0, 0),
                      x1 = c(df$x1, df$x1[pad]), x2 = c(df$x2, df$x2[pad]),
                      node = factor(c(seq_len(n), pad), levels = lv))
      form <- time ~ x1 + x2 + s(node, bs = "mrf", xt = list(penalty = pen), k = n)
      G <- mgcv::gam(form, data = g, family = mgcv::cox.ph(), weights = w, fit = FALSE)
      fit <- mgcv::gam(form, data = g, family = mgcv::cox.ph(), weights = w,
                       sp = lam * G$smooth[[1]]$S.scale)
      pr <- stats::predict(fit, type = "terms")[seq_len(n), "s(node)"]
      unname(c(pr - mean(pr), stats::coef(fit)[c("x1", "x2")]))
    }
    coefs <- function(f) {
      cf <- coef(f)
      a <- cf[paste0("(Intercept):", seq_len(n))]
      unname(c(a - mean(a), cf[c("x1", "x2")]))
    }
    td <- measure(fit_dense())
    ts <- measure(fit_sparse())
    tm <- measure(fit_mgcv())
    cd <- tryCatch(coefs(td$value), error = function(e) NULL)
    cs <- tryCatch(coefs(ts$value), error = function(e) NULL)
    diff_to <- function(a) if (is.null(a)) NA else max(abs(a - tm$value))
    cat(sprintf("%-28s %8s %14s\n", "fit (1000 nodes, 1000 obs)", "seconds", "max |diff| mgcv"))
    cat(sprintf("%-28s %8.2f %14.2e\n", "lomvara engine = \"dense\"", td$time, diff_to(cd)))
    cat(sprintf("%-28s %8.2f %14.2e\n", "lomvara engine = \"sparse\"", ts$time, diff_to(cs)))
    cat(sprintf("%-28s %8.2f\n", "mgcv gam(cox.ph, mrf)", tm$time))
    cat(sprintf("dense / mgcv %.2f\n", td$time / tm$time))
  }
}
