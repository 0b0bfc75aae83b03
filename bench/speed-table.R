# The speed table: for each job, in the same R process and one after the
# other, the bare solve of the fit's normal equations, the sparse engine's
# core fit called directly and lomvara() end to end, with seconds and peak
# memory (the rise of the resident set over what was resident before the
# step: the network and the data are already there). The machine is shared
# with other jobs: compare figures of one run.
#
# Jobs: gaussian fits at one lambda (1) with two covariates and one
# observation per node, on a 2-D grid, a random geometric graph and a
# block-model graph (bench/graphs.R) of 1e5 and 1e6 nodes; with --huge also
# gaussian fits on a grid and a block-model graph (mean degree 10) of 1e7
# nodes and a binomial fit on that grid, whose networks are written straight
# into the slots of a dgCMatrix (no edge list, no igraph).
#
# Columns:
#   chol      Matrix::solve(Matrix::Cholesky(A), b) on the joint normal
#             equations A = [lambda L + Z'WZ, Z'WX; X'WZ, X'WX] (gaussian
#             only; skipped where the predicted factor is too large to be a
#             sensible baseline);
#   chol_re   the same with the symbolic analysis reused (update() of an
#             existing factor), the numeric factorisation and solve alone;
#   pcg       a plain Jacobi-preconditioned conjugate gradient written in R
#             on the same A (its products through L and X, not assembled), to
#             the engine's relative residual 1e-10;
#   core      lomvara:::sparse_engine_path() with the default controls of
#             lomvara() (degrees of freedom on) and the solver of the row;
#   lomvara   lomvara() with the network as a dgCMatrix Laplacian, integer
#             node numbers and the solver of the row, on a network new to
#             the session (nothing kept from an earlier call);
#   lomvara_re  the same call after an earlier one on the same network, whose
#             reading (the Laplacian as checked, its components) and
#             analysis (the ordering and the factor's structure, where it
#             factorised) lomvara() keeps: the counterpart of chol_re;
#   ratio     lomvara / the best bare solve (t/best), lomvara_re / the best
#             bare solve (re/best), and peak memory of lomvara over that of
#             core.
# Each job has one row per solver: auto (what lomvara() picks), cholesky and
# cg; the bare solves are measured once per job and repeated on its rows.
#
# Usage, from the package root, against an installed lomvara:
#   Rscript bench/speed-table.R                       # 1e5 and 1e6
#   Rscript bench/speed-table.R --sizes=1e5 --graphs=grid,sbm --solvers=auto
#   Rscript bench/speed-table.R --huge                # adds the 1e7 jobs (minutes)
#   Rscript bench/speed-table.R --huge-only           # only the 1e7 jobs
#   Rscript bench/speed-table.R --huge-only --huge-jobs=sbm-gaussian
#   Rscript bench/speed-table.R --huge-only --threads=4  # core and lomvara() on 4 threads
#
# Peak memory: each step runs in a forked child of this process (parallel::
# mcparallel), whose VmHWM (reset at the start) minus its VmRSS at the start
# is what the step added to what this process already held.

suppressPackageStartupMessages({
  library(Matrix)
  library(lomvara)
})
args <- commandArgs(trailingOnly = TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
here <- dirname(script)
# Every block of 64 kB or more from a mapping of its own, returned to the
# system when freed: otherwise a step's allocations land in heap pages that
# earlier steps left resident and its resident set does not rise. The
# script runs itself again with that setting of the C library's allocator.
if (!nzchar(Sys.getenv("MALLOC_MMAP_THRESHOLD_"))) {
  status <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), args),
                    env = c("MALLOC_MMAP_THRESHOLD_=65536", "MALLOC_TRIM_THRESHOLD_=0"))
  quit(save = "no", status = status)
}
source(file.path(here, "graphs.R"))
source(file.path(here, "common.R"))

flag <- function(name) paste0("--", name) %in% args
huge_only <- flag("huge-only")
huge <- flag("huge") || huge_only
sizes <- if (huge_only) numeric() else as.numeric(bench_option(args, "sizes", c(1e5, 1e6)))
graph_names <- bench_option(args, "graphs", c("grid", "rgg", "sbm"))
solvers <- bench_option(args, "solvers", c("auto", "cholesky", "cg"))
# threads of the engine's loops in core and lomvara() (the bare solves run
# on one: R's own arithmetic and the reference BLAS)
threads <- as.integer(bench_option(args, "threads", 1))
lambda <- 1
# the factorisation is a baseline only where its predicted size and work are
# moderate, and never on the block model, whose factor fills in (the ordering
# of its whole graph, which the prediction runs, alone takes minutes at 1e6
# nodes)
chol_nnz_limit <- 2e8
chol_flops_limit <- 2e11

# --- memory and time ----------------------------------------------------------
# Each step runs in a forked copy of this process, whose peak resident set
# is reset (/proc/self/clear_refs) to its resident set after a garbage
# collection: the rise of the peak is what the step itself allocated (and
# copied of shared pages), whatever this process held or freed before. Returns seconds, MB and what `keep` takes of the value (the
# step's value itself does not come back).
step <- function(run, keep = function(v) NULL) {
  job <- parallel::mcparallel({
    gc(FALSE)
    # the peak restarts at what is resident now (after the collection)
    writeLines("5", "/proc/self/clear_refs")
    before <- status_kb("VmRSS")
    t <- system.time(value <- tryCatch(run(), error = function(e) e))[["elapsed"]]
    list(time = t, mem = (status_kb("VmHWM") - before) / 1024, total = status_kb("VmHWM") / 1024,
         value = if (inherits(value, "error")) value else keep(value))
  })
  out <- parallel::mccollect(job)[[1]]
  if (inherits(out, "try-error")) out <- list(time = NA, mem = NA, value = simpleError(out))
  if (inherits(out$value, "error")) message("failed: ", conditionMessage(out$value))
  out
}
failed <- function(s) is.null(s) || inherits(s$value, "error")

# --- networks written into dgCMatrix slots ---------------------------------------
# A Laplacian from the upper-triangle pairs (lo < hi, distinct, sorted by hi
# then lo) of an unweighted graph: every column holds the entries above the
# diagonal, the diagonal, then those below, in row order.
laplacian_from_pairs <- function(lo, hi, n) {
  n <- as.integer(n)
  deg <- tabulate(lo, n) + tabulate(hi, n)
  up <- tabulate(hi, n)           # entries above the diagonal in column j
  down <- tabulate(lo, n)         # entries below it (the mirror images)
  count <- up + down + 1L
  p <- c(0L, cumsum(count))
  nnz <- p[n + 1L]
  stopifnot(nnz < .Machine$integer.max)
  i <- integer(nnz)
  x <- numeric(nnz)
  # above the diagonal: column hi, row lo, in the given order (sorted by hi)
  stopifnot(!is.unsorted(hi))
  at <- p[hi] + sequence(up[up > 0])
  i[at] <- lo - 1L
  x[at] <- -1
  diag_at <- p[-1L] - down
  i[diag_at] <- seq_len(n) - 1L
  x[diag_at] <- deg
  # below the diagonal: column lo, row hi, ordered by hi within a column
  o <- order(lo, hi)
  at <- diag_at[lo[o]] + sequence(down[down > 0])
  i[at] <- hi[o] - 1L
  x[at] <- -1
  methods::new("dgCMatrix", i = i, p = as.integer(p), x = x, Dim = c(as.integer(n), as.integer(n)))
}

# 2-D grid of side ceiling(sqrt(n)), the first n nodes in row order, built
# column by column without any pair vectors: node v links to v - side, v - 1,
# v + 1 and v + side where they exist.
grid_huge <- function(n) {
  n <- as.integer(n)
  side <- as.integer(ceiling(sqrt(n)))
  v <- seq_len(n)
  col <- (v - 1L) %% side
  has_up <- v > side
  has_left <- col > 0L
  has_right <- col < side - 1L & v < n
  has_down <- v + side <= n
  count <- has_up + has_left + has_right + has_down + 1L
  p <- c(0L, cumsum(count))
  nnz <- p[n + 1L]
  i <- integer(nnz)
  x <- numeric(nnz)
  pos <- p[-(n + 1L)] + 1L
  put <- function(has, row, value) {
    at <- pos[has]
    i[at] <<- row[has] - 1L
    x[at] <<- value[has]
    pos[has] <<- pos[has] + 1L
  }
  minus_one <- rep(-1, n)
  put(has_up, v - side, minus_one)
  put(has_left, v - 1L, minus_one)
  put(rep(TRUE, n), v, count - 1)
  put(has_right, v + 1L, minus_one)
  put(has_down, v + side, minus_one)
  methods::new("dgCMatrix", i = i, p = as.integer(p), x = x, Dim = c(as.integer(n), as.integer(n)))
}

# Block model: `blocks` blocks of consecutive residues, m = n deg / 2 edges
# drawn with replacement, 80% inside blocks; repeated pairs and self-loops
# dropped. Isolated nodes (a few hundred at 1e7 nodes, mean degree 10) stay
# isolated.
sbm_huge <- function(n, blocks = 10, deg = 10, within = 0.8, seed = 1) {
  set.seed(seed)
  m <- round(n * deg / 2)
  m_in <- stats::rbinom(1, m, within)
  i1 <- sample.int(n, m_in, replace = TRUE)
  j1 <- (sample.int(ceiling(n / blocks), m_in, replace = TRUE) - 1L) * blocks + (i1 - 1L) %% blocks + 1L
  j1[j1 > n] <- j1[j1 > n] - blocks
  a <- c(i1, sample.int(n, m - m_in, replace = TRUE))
  rm(i1)
  b <- c(j1, sample.int(n, m - m_in, replace = TRUE))
  rm(j1)
  # each pair once, as (column hi, row lo) sorted by column then row:
  # a key of both, sorted and made distinct; self-loops dropped
  key <- (pmax(a, b) - 1) * n + pmin(a, b)
  key <- key[a != b]
  rm(a, b)
  key <- sort(key, method = "radix")
  key <- key[c(TRUE, key[-1L] != key[-length(key)])]
  hi <- as.integer(key %/% n) + 1L
  lo <- as.integer(key - (hi - 1) * n)
  rm(key)
  laplacian_from_pairs(lo, hi, n)
}

# --- data ----------------------------------------------------------------------------
simulate <- function(n, family, seed = 2) {
  set.seed(seed)
  X <- matrix(stats::rnorm(2 * n), n, 2, dimnames = list(NULL, c("x1", "x2")))
  side <- ceiling(sqrt(n))
  v <- seq_len(n) - 1
  # a smooth field over the node numbers (on the grid, over the plane)
  field <- sin(2 * pi * (v %% side) / side) + cos(2 * pi * (v %/% side) / side)
  eta <- field + drop(X %*% c(0.5, -0.3))
  y <- switch(family,
              gaussian = eta + stats::rnorm(n),
              binomial = stats::rbinom(n, 1, stats::plogis(eta)))
  list(X = X, y = y)
}

# --- bare solves -------------------------------------------------------------------
# The joint normal equations of a gaussian fit with one observation per node
# and unit weights: [lambda L + I, X; X', X'X] (alpha, beta) = (y, X'y).
normal_equations <- function(L, X, y) {
  n <- nrow(L)
  p <- ncol(X)
  A <- lambda * L + Matrix::Diagonal(n)
  XtX <- crossprod(X)
  A <- rbind(cbind(A, Matrix::Matrix(X, sparse = TRUE)),
             cbind(Matrix::Matrix(t(X), sparse = TRUE), Matrix::Matrix(XtX, sparse = TRUE)))
  list(A = methods::as(A, "generalMatrix"), b = c(y, crossprod(X, y)))
}

# CHOLMOD on the lower triangle: analysis, factorisation and solve; and
# with the analysis of a first factor reused (update() refactorises).
bare_cholesky <- function(A, b) {
  As <- Matrix::forceSymmetric(A, uplo = "L")
  as.numeric(Matrix::solve(Matrix::Cholesky(As, perm = TRUE, LDL = FALSE, super = NA), b))
}

bare_cholesky_reused <- function(A, b) {
  As <- Matrix::forceSymmetric(A, uplo = "L")
  F <- Matrix::Cholesky(As, perm = TRUE, LDL = FALSE, super = NA)
  list(F = F, As = As)
}

# A plain Jacobi-preconditioned CG on the same system, without assembling
# it: the product is lambda L a + a + X b and X'a + X'X b.
bare_pcg <- function(L, X, y, tol = 1e-10, max_iter = 10000) {
  n <- nrow(L)
  p <- ncol(X)
  XtX <- crossprod(X)
  times <- function(v) {
    a <- v[seq_len(n)]
    b <- v[n + seq_len(p)]
    c(lambda * as.numeric(L %*% a) + a + drop(X %*% b), drop(crossprod(X, a)) + drop(XtX %*% b))
  }
  d <- c(lambda * Matrix::diag(L) + 1, diag(XtX))
  b <- c(y, drop(crossprod(X, y)))
  x <- numeric(length(b))
  r <- b
  z <- r / d
  q <- z
  rz <- sum(r * z)
  nb <- sqrt(sum(b * b))
  for (k in seq_len(max_iter)) {
    Aq <- times(q)
    a <- rz / sum(q * Aq)
    x <- x + a * q
    r <- r - a * Aq
    if (sqrt(sum(r * r)) <= tol * nb) break
    z <- r / d
    rz_new <- sum(r * z)
    q <- z + (rz_new / rz) * q
    rz <- rz_new
  }
  structure(x, iterations = k)
}

# --- one job -------------------------------------------------------------------------
fmt <- function(s) if (failed(s) || is.na(s$time)) sprintf("%7s %7s", "-", "-") else sprintf("%7.2f %7.0f", s$time, s$mem)

run_job <- function(graph, n, family, L) {
  d <- simulate(n, family)
  node <- seq_len(n)
  bare <- list()
  best <- Inf
  pcg_it <- NA
  # whether a factorisation is a sensible baseline (and a forced one a
  # sensible row): never on the 1e7 jobs, whose ordering alone takes long
  work <- if (n > 2e6 || graph == "sbm") "cg" else
    lomvara:::choose_sparse_solver(L, max_factor_nnz = chol_nnz_limit, max_factor_flops = chol_flops_limit)
  if (family == "gaussian") {
    if (work == "cholesky") {
      ne <- normal_equations(L, d$X, d$y)
      bare$chol <- step(function() bare_cholesky(ne$A, ne$b))
      f <- bare_cholesky_reused(ne$A, ne$b)
      bare$chol_re <- step(function() as.numeric(Matrix::solve(Matrix::update(f$F, f$As), ne$b)))
      rm(f, ne)
    }
    bare$pcg <- step(function() bare_pcg(L, d$X, d$y), keep = function(x) attr(x, "iterations"))
    pcg_it <- bare$pcg$value
    best <- min(vapply(bare, function(s) if (failed(s)) Inf else s$time, 0))
  }
  y <- matrix(as.double(d$y))
  for (solver in solvers) {
    if (solver == "cholesky" && work != "cholesky") next
    ctrl <- lomvara_control(solver = solver, threads = threads)
    core_ctrl <- lomvara:::sparse_engine_control(
      lomvara:::complete_control(ctrl, lomvara:::lomvara_family(family)), n, df = TRUE)
    core <- step(function() lomvara:::sparse_engine_path(family, d$X, L, y, rep(1, n), numeric(n),
                                                         node, numeric(n), lambda, NULL, core_ctrl),
                 keep = function(f) list(solver = f$solver, df = f$df))
    fit <- function() lomvara(d$X, d$y, network = L, node = node, family = family,
                              lambda = lambda, control = ctrl)
    # (an older build keeps nothing: then the second call is as the first)
    forget_kept()
    full <- step(fit, keep = function(f) list(df = f$df, converged = all(f$converged)))
    # the earlier call, in this process (each step runs in a fork of it);
    # not on the 1e7 jobs, whose calls take a minute each
    full_re <- NULL
    if (n <= 2e6) {
      invisible(fit())
      full_re <- step(fit, keep = function(f) list(df = f$df, converged = all(f$converged)))
      forget_kept()
    }
    cat(sprintf("%-5s %-8s %8.0e %-8s %-8s %s %s %s %s %s %s %6.2f %6.2f %6.2f %10.1f %10.1f %5s %5s %7.0f\n",
                graph, family, n, solver, if (failed(core)) "failed" else core$value$solver,
                fmt(bare$chol), fmt(bare$chol_re), fmt(bare$pcg), fmt(core), fmt(full), fmt(full_re),
                if (!failed(full)) full$time / best else NA,
                if (!failed(full_re)) full_re$time / best else NA,
                if (!failed(full) && !failed(core)) full$mem / core$mem else NA,
                if (failed(core)) NA else core$value$df, if (failed(full)) NA else full$value$df,
                if (failed(full)) NA else full$value$converged, if (is.na(pcg_it)) "-" else pcg_it,
                if (failed(full)) NA else full$total))
  }
}

cat("# machine shared with other jobs; R", as.character(getRversion()), "; lambda = 1; threads", threads, ";",
    format(Sys.time(), tz = "UTC", usetz = TRUE), "\n")
cat(sprintf("%-5s %-8s %8s %-8s %-8s %15s %15s %15s %15s %15s %15s %6s %6s %6s %10s %10s %5s %5s %7s\n",
            "graph", "family", "n", "solver", "used", "chol s / MB", "chol_re s / MB",
            "pcg s / MB", "core s / MB", "lomvara s / MB", "lomvara_re s / MB", "t/best", "re/best",
            "m/core", "core_df",
            "df", "conv", "pcg_it", "tot_MB"))
gens <- list(grid = grid_graph, rgg = rgg_graph, sbm = sbm_graph)
for (n in sizes) for (g in graph_names) {
  L <- gens[[g]](n)
  run_job(g, n, "gaussian", L)
  rm(L)
  gc(FALSE)
}
huge_jobs <- bench_option(args, "huge-jobs", c("grid-gaussian", "grid-binomial", "sbm-gaussian"))
if (huge) {
  n <- 1e7
  if (any(grepl("^grid-", huge_jobs))) {
    L <- grid_huge(n)
    if ("grid-gaussian" %in% huge_jobs) run_job("grid", n, "gaussian", L)
    if ("grid-binomial" %in% huge_jobs) run_job("grid", n, "binomial", L)
    rm(L)
    gc(FALSE)
  }
  if ("sbm-gaussian" %in% huge_jobs) {
    L <- sbm_huge(n)
    gc(FALSE)
    run_job("sbm", n, "gaussian", L)
    rm(L)
  }
}
