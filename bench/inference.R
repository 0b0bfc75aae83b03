# Standard errors and automatic smoothing at scale, and the coverage of the
# intervals they give.
#
#   1. lambda = "REML" for a gaussian fit on a 100,000-node grid against one
#      fit at a given lambda (the search's candidates share one symbolic
#      factorisation; the final fit is the engine's);
#   2. the node intercepts' standard deviations (summary()) on that grid
#      against one fit;
#   3. on a stochastic block model, where the factor fills in and the sds are
#      probe estimates: their error against the exact sds of a factorised
#      system, and the share of nodes within two stated standard errors;
#   4. coverage of 95% intervals for a covariate effect, simulated from the
#      model itself (intercepts drawn from the network prior), lambda chosen
#      by REML in every replicate;
#   5. Cox standard errors beyond the dense Hessian's limit: vcov() and the
#      intercepts' sds (summary()) on the grid against one fit, and on a grid
#      small enough for the dense exact Hessian the error of the sds' estimate;
#   6. standard errors of predictions for 150 new nodes linked to 300 and to
#      1,000 nodes of the grid of parts 1 and 2 (predict(se.fit = TRUE) with
#      newlinks: the covariance of the linked intercepts, solves with the
#      fit's factor), their time against one fit and the peak memory.
#
# Usage (from the package root, with the package installed where R finds it):
#   Rscript bench/inference.R [--parts=1,2,3,4,5,6] [--nodes=100000] [--sbm=5000]
#                             [--reps=300] [--seed=20261222] [--cox-check=4900]

source("bench/common.R")
suppressPackageStartupMessages(library(lomvara))
args <- commandArgs(trailingOnly = TRUE)
parts <- as.integer(bench_option(args, "parts", c("1", "2", "3", "4", "5", "6")))
cox_check <- as.numeric(bench_option(args, "cox-check", "4900"))
nodes <- as.numeric(bench_option(args, "nodes", "100000"))
sbm_nodes <- as.numeric(bench_option(args, "sbm", "5000"))
reps <- as.integer(bench_option(args, "reps", "300"))
seed <- as.integer(bench_option(args, "seed", "20261222"))

# Laplacian of a side x side grid, nodes named by number.
grid_laplacian <- function(side) {
  n <- side^2
  rc <- expand.grid(c = seq_len(side), r = seq_len(side))
  v <- (rc$r - 1) * side + rc$c
  i <- c(v[rc$c < side], v[rc$r < side])
  j <- c(v[rc$c < side] + 1, v[rc$r < side] + side)
  A <- Matrix::sparseMatrix(i = c(i, j), j = c(j, i), x = 1, dims = c(n, n))
  L <- methods::as(Matrix::Diagonal(n, Matrix::rowSums(A)) - A, "generalMatrix")
  dimnames(L) <- list(as.character(seq_len(n)), as.character(seq_len(n)))
  L
}

# Stochastic block model: 10 blocks, mean degree ~ deg, 80% of the links
# inside blocks; parts are chained to the first part so the network is one.
sbm_laplacian <- function(n, deg = 10, seed = 1) {
  set.seed(seed)
  m <- n * deg / 2
  b <- rep_len(1:10, n)
  i <- sample.int(n, m, replace = TRUE)
  j <- ifelse(stats::runif(m) < 0.8, (sample.int(ceiling(n / 10), m, replace = TRUE) - 1) * 10 + b[i],
              sample.int(n, m, replace = TRUE))
  j <- ifelse(j > n, j - 10, j)
  keep <- i != j
  A <- Matrix::sparseMatrix(i = c(i[keep], j[keep]), j = c(j[keep], i[keep]), x = 1, dims = c(n, n))
  A@x[] <- 1
  comp <- lomvara:::network_components(Matrix::Diagonal(n, Matrix::rowSums(A)) - A)
  first <- which(!duplicated(comp))
  if (length(first) > 1) {
    A <- A + Matrix::sparseMatrix(i = c(first[-1], rep(first[1], length(first) - 1)),
                                  j = c(rep(first[1], length(first) - 1), first[-1]), x = 1,
                                  dims = c(n, n))
  }
  L <- methods::as(Matrix::Diagonal(n, Matrix::rowSums(A)) - A, "generalMatrix")
  dimnames(L) <- list(as.character(seq_len(n)), as.character(seq_len(n)))
  L
}

cat("lomvara inference benchmark, ", format(Sys.time(), "%Y-%m-%d %H:%M"), ", R ",
    as.character(getRversion()), "\n\n", sep = "")

if (any(parts %in% c(1:2, 6))) {
  side <- ceiling(sqrt(nodes))
  L <- grid_laplacian(side)
  n <- nrow(L)
  set.seed(seed)
  x <- stats::rnorm(n)
  rc <- expand.grid(c = seq_len(side), r = seq_len(side))
  y <- sin(rc$c / 40) * cos(rc$r / 40) + 0.5 * x + stats::rnorm(n)
  X <- cbind(x = x)
  one <- measure(lomvara(X, y, network = L, node = rownames(L), lambda = 1))
  cat(sprintf("grid of %d nodes, one row per node, one covariate\n", n))
  cat(sprintf("  one fit at lambda = 1 (with df):     %7.2f s  (solver of the engine: %s)\n",
              one$time, as.character(lomvara:::choose_sparse_solver(L))))
  if (1 %in% parts) {
    reml <- measure(lomvara(X, y, network = L, node = rownames(L), lambda = "REML"))
    cat(sprintf("  lambda = \"REML\" (search and fit):    %7.2f s  = %.1f x one fit; lambda %.5g\n",
                reml$time, reml$time / one$time, reml$value$lambda))
    # at lambda = 1 the system's diagonal dominates and the engine may solve it
    # by conjugate gradients without factorising; at the chosen lambda a fit
    # factorises, as every candidate of the search does
    at <- measure(lomvara(X, y, network = L, node = rownames(L), lambda = reml$value$lambda))
    cat(sprintf("  one fit at the chosen lambda:        %7.2f s; REML = %.1f x that fit\n",
                at$time, reml$time / at$time))
  }
  if (2 %in% parts) {
    sds <- measure(summary(one$value))
    it <- sds$value$intercepts
    cat(sprintf("  intercept sds (summary):             %7.2f s  = %.1f x one fit; %s; median sd %.4f\n",
                sds$time, sds$time / one$time, attr(it, "sd_method"), stats::median(it$sd)))
  }
  if (6 %in% parts) {
    new <- paste0("new", seq_len(150))
    for (k in c(300, 1000)) {
      set.seed(seed + 6)
      links <- data.frame(from = rep_len(new, k), to = sample(rownames(L), k))
      pr <- measure(predict(one$value, newx = cbind(x = numeric(150)), node = new,
                            newlinks = links, se.fit = TRUE))
      cat(sprintf("  prediction se, 150 new nodes, %4d links: %6.2f s = %.1f x one fit, peak %5.0f MB; median se %.4f\n",
                  k, pr$time, pr$time / one$time, pr$mem_mb, stats::median(pr$value$se.fit)))
    }
  }
  cat("\n")
}

if (3 %in% parts) {
  L <- sbm_laplacian(sbm_nodes)
  n <- nrow(L)
  set.seed(seed)
  x <- stats::rnorm(n)
  y <- (seq_len(n) %% 10) / 5 + 0.5 * x + stats::rnorm(n)
  X <- cbind(x = x)
  cat(sprintf("stochastic block model of %d nodes (solver of the engine: %s)\n", n,
              as.character(lomvara:::choose_sparse_solver(L))))
  cg <- measure(lomvara(X, y, network = L, node = rownames(L), lambda = 2,
                        control = lomvara_control(solver = "cg")))
  est <- measure(summary(cg$value))
  ch <- lomvara(X, y, network = L, node = rownames(L), lambda = 2,
                control = lomvara_control(solver = "cholesky"))
  exact <- measure(summary(ch))
  a <- est$value$intercepts
  b <- exact$value$intercepts
  rel <- abs(a$sd - b$sd) / b$sd
  z <- (a$sd - b$sd) / attr(a, "sd_se")
  cat(sprintf("  one fit (conjugate gradients):       %7.2f s\n", cg$time))
  cat(sprintf("  probe estimate of the sds:           %7.2f s  = %.1f x one fit\n", est$time,
              est$time / cg$time))
  cat(sprintf("  exact sds (factorised, reference):   %7.2f s\n", exact$time))
  cat(sprintf("  relative error of the estimate: median %.4f, 95%% %.4f, max %.4f\n",
              stats::median(rel), stats::quantile(rel, 0.95), max(rel)))
  cat(sprintf("  stated relative standard error:  median %.4f, max %.4f\n",
              stats::median(attr(a, "sd_se") / a$sd), max(attr(a, "sd_se") / a$sd)))
  cat(sprintf("  nodes within 2 stated standard errors: %.1f%% (normal: 95.4%%)\n",
              100 * mean(abs(z) <= 2)))
  cat(sprintf("  covariate sd: %.6f (estimated scale) vs %.6f (exact)\n\n",
              sqrt(vcov(cg$value)[1, 1]), sqrt(vcov(ch)[1, 1])))
}

if (4 %in% parts) {
  # 20 x 20 grid, two rows per node; intercepts from the intrinsic prior with
  # precision lambda L / phi (the constant direction left out), x independent
  # of them; the 95% interval of beta from confint() at the REML lambda.
  side <- 20
  L <- grid_laplacian(side)
  n <- nrow(L)
  e <- eigen(as.matrix(L), symmetric = TRUE)
  keep <- e$values > 1e-9
  draw_prior <- function(lambda, phi) {
    drop(e$vectors[, keep] %*% (stats::rnorm(sum(keep)) * sqrt(phi / (lambda * e$values[keep]))))
  }
  node <- rep(rownames(L), 2)
  beta <- 0.5
  run <- function(family, lambda, phi, gen) {
    set.seed(seed)
    hit <- logical(reps)
    lam <- numeric(reps)
    flat <- 0L
    for (r in seq_len(reps)) {
      a <- draw_prior(lambda, phi)
      x <- stats::rnorm(2 * n)
      eta <- rep(a, 2) + beta * x
      y <- gen(eta)
      fit <- tryCatch(lomvara(cbind(x = x), y, network = L, node = node, family = family,
                              lambda = "REML"),
                      lomvara_argument_error = function(e) {
                        # no interior optimum: the criterion falls towards equal
                        # intercepts; the fit a user would then take
                        if (!grepl("towards large lambda", conditionMessage(e))) stop(e)
                        flat <<- flat + 1L
                        lomvara(cbind(x = x), y, network = L, node = node, family = family,
                                lambda = 1e6)
                      })
      ci <- confint(fit, "x")
      hit[r] <- ci[1] <= beta && beta <= ci[2]
      lam[r] <- fit$lambda
    }
    cover <- mean(hit)
    cat(sprintf("  %-9s true lambda %g: coverage %.1f%% (binomial se %.1f%%) over %d replicates; median REML lambda %.3g; %d without an interior optimum (fitted at lambda = 1e6)\n",
                family, lambda, 100 * cover, 100 * sqrt(cover * (1 - cover) / reps), reps,
                stats::median(lam), flat))
  }
  cat(sprintf("coverage of 95%% intervals for a covariate effect (seed %d, %d-node grid, 2 rows per node)\n",
              seed, n))
  t0 <- proc.time()[["elapsed"]]
  run("gaussian", 5, 1, function(eta) eta + stats::rnorm(length(eta)))
  run("poisson", 2, 1, function(eta) stats::rpois(length(eta), exp(eta)))
  run("binomial", 2, 1, function(eta) stats::rbinom(length(eta), 1, stats::plogis(eta)))
  cat(sprintf("  (%.0f s)\n", proc.time()[["elapsed"]] - t0))
}

if (5 %in% parts) {
  # one row per node, times rounded to two decimals (Efron's ties), 20% censored
  cox_grid <- function(side) {
    L <- grid_laplacian(side)
    n <- nrow(L)
    set.seed(seed)
    x <- stats::rnorm(n)
    rc <- expand.grid(c = seq_len(side), r = seq_len(side))
    eta <- sin(rc$c / 40) * cos(rc$r / 40) + 0.5 * x
    y <- survival::Surv(round(stats::rexp(n, exp(eta)), 2) + 0.01, stats::rbinom(n, 1, 0.8))
    list(L = L, X = cbind(x = x), y = y)
  }
  g <- cox_grid(ceiling(sqrt(nodes)))
  n <- nrow(g$L)
  one <- measure(lomvara(g$X, g$y, network = g$L, node = rownames(g$L), family = "cox",
                         lambda = 1))
  cat(sprintf("Cox on a grid of %d nodes, one row per node, one covariate, Efron's ties\n", n))
  cat(sprintf("  one fit at lambda = 1:               %7.2f s\n", one$time))
  v <- measure(vcov(one$value))
  cat(sprintf("  vcov (exact Hessian products, CG):   %7.2f s  = %.2f x one fit; sd(x) %.6f\n",
              v$time, v$time / one$time, sqrt(v$value[1, 1])))
  sds <- measure(summary(one$value))
  it <- sds$value$intercepts
  cat(sprintf("  intercept sds (summary):             %7.2f s  = %.1f x one fit; %s; median sd %.4f, median stated rel. se %.1e; peak %.0f MB\n",
              sds$time, sds$time / one$time, attr(it, "sd_method"), stats::median(it$sd),
              stats::median(attr(it, "sd_se") / it$sd), sds$mem_mb))
  # the estimate against the dense exact computation on a smaller grid
  g <- cox_grid(ceiling(sqrt(cox_check)))
  n <- nrow(g$L)
  fit <- lomvara(g$X, g$y, network = g$L, node = rownames(g$L), family = "cox", lambda = 1)
  large <- fit
  large$control$dense_hessian_max <- 0
  exact <- measure(summary(fit))
  est <- measure(summary(large))
  a <- est$value$intercepts
  b <- exact$value$intercepts
  rel <- abs(a$sd - b$sd) / b$sd
  z <- (a$sd - b$sd) / attr(a, "sd_se")
  cat(sprintf("Cox on a grid of %d nodes: dense exact sds %.2f s, estimate %.2f s\n", n,
              exact$time, est$time))
  cat(sprintf("  relative error of the sds: median %.1e, 95%% %.1e, max %.1e; within 2 stated se: %.1f%%\n",
              stats::median(rel), stats::quantile(rel, 0.95), max(rel), 100 * mean(abs(z) <= 2)))
  cat(sprintf("  covariate variance: relative difference %.1e; edf %.2f (estimate) vs %.2f (exact)\n",
              abs(vcov(large)[1, 1] / vcov(fit)[1, 1] - 1), est$value$edf, exact$value$edf))
}
