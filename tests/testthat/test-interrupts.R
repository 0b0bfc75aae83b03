# A user interrupt (Ctrl-C, SIGINT) must stop a long fit and leave R usable.
# Each case starts a child R that runs a fit which would go on for hours
# (tolerances that never stop it, caps at the largest integers), interrupts it
# once it is running, and checks that the child caught the interrupt as an R
# condition and still evaluates code, including another fit, afterwards.

skip_on_os("windows")  # no SIGINT for a background process there
skip_if_not_installed("callr")

long_fits <- list(
  logistic = quote({
    n <- 30L
    L <- diag(c(1, rep(2, n - 2), 1)); L[cbind(1:(n - 1), 2:n)] <- -1; L[cbind(2:n, 1:(n - 1))] <- -1
    y <- matrix(rep(c(0, 1, 1), length.out = n), n, 1)
    .Call("lomvara_mivo_logistic_fit_noX", L, y, 1, matrix(0, n, 1), -1,
          .Machine$integer.max, FALSE, PACKAGE = "lomvara")
  }),
  cox = quote({
    n <- 30L
    L <- diag(c(1, rep(2, n - 2), 1)); L[cbind(1:(n - 1), 2:n)] <- -1; L[cbind(2:n, 1:(n - 1))] <- -1
    X <- cbind(sin(seq_len(n)), cos(seq_len(n)))
    times <- matrix(as.numeric((seq_len(n) * 7) %% n + 1), n, 1)
    .Call("lomvara_mivo_cox_fit", X, L, times,
          matrix(rep(c(1, 1, 0), length.out = n), n, 1), 1, matrix(0, n + 2, 1), -1,
          .Machine$integer.max, FALSE, PACKAGE = "lomvara")
  })
)

# Cross-validation of a Cox fit whose tolerances never stop it: the time goes
# into many short core calls and the R code between them, so the interrupt
# may land in either.
long_cv <- quote(
  lomvara::cv_lomvara(Surv(time, status) ~ x1, data = lomvara::karate_sim,
                      network = lomvara::karate, node = "node", family = "cox",
                      lambda = c(1, 0.5), nfolds = 5, progress = FALSE,
                      control = lomvara::lomvara_control(tol = 0, max_iter = 1e9, score_tol = 0))
)

# Runs `fit` in a child: says "running" just before it, catches the interrupt,
# then shows that the session still works.
interruptible_child <- function(fit) {
  callr::r_bg(function(fit) {
    library(lomvara)
    cat("running\n")
    outcome <- tryCatch({ eval(fit); "finished" }, interrupt = function(e) "interrupted")
    after <- .Call("lomvara_mivo_solver_noX", matrix(c(1, -1, -1, 1), 2), matrix(c(1, 3), 2),
                   1, diag(2), PACKAGE = "lomvara")
    # arithmetic on subnormal numbers as before the interrupted fit
    list(outcome = outcome, one_plus_one = 1 + 1, fit_after = after,
         subnormal = .Machine$double.xmin / 4 * 2 > 0)
  }, args = list(fit = fit), libpath = .libPaths(), stdout = "|", stderr = "|")
}

wait_for_line <- function(proc, line, seconds = 30) {
  deadline <- Sys.time() + seconds
  seen <- character()
  while (Sys.time() < deadline && proc$is_alive()) {
    proc$poll_io(200)
    seen <- c(seen, proc$read_output_lines())
    if (line %in% seen) return(TRUE)
  }
  FALSE
}

expect_interrupt_stops <- function(procs) {
  for (nm in names(procs)) expect_true(wait_for_line(procs[[nm]], "running"), info = nm)
  Sys.sleep(1)  # well inside the Newton loop by now
  for (nm in names(procs)) {
    expect_true(procs[[nm]]$is_alive(), info = paste(nm, "is still fitting before the interrupt"))
    procs[[nm]]$interrupt()
  }
  for (nm in names(procs)) {
    p <- procs[[nm]]
    p$wait(20000)  # against a run that would otherwise take hours
    if (p$is_alive()) {
      p$kill()
      fail(paste(nm, "fit did not stop on the interrupt"))
      next
    }
    res <- p$get_result()
    expect_identical(res$outcome, "interrupted", info = nm)
    expect_identical(res$one_plus_one, 2, info = nm)
    expect_equal(res$fit_after, matrix(c(5, 7) / 3, 2), info = nm)
    expect_true(res$subnormal, info = nm)
  }
}

test_that("SIGINT stops a long logistic fit, a long Cox fit and a cross-validation run", {
  procs <- lapply(c(long_fits, list(cross_validation = long_cv)), interruptible_child)
  on.exit(for (p in procs) if (p$is_alive()) p$kill(), add = TRUE)
  expect_interrupt_stops(procs)
})

# The sparse engine checks for an interrupt once per Newton step, whichever
# solver it uses, and within a conjugate-gradient solve; the fit through
# lomvara() spends its time in many such calls and the R code between them.
long_sparse_fits <- list(
  logistic_cg = quote({
    n <- 30L
    i <- seq_len(n - 1L)
    L <- Matrix::sparseMatrix(c(i, i + 1L, seq_len(n)), c(i + 1L, i, seq_len(n)),
                              x = c(rep(-1, 2 * (n - 1L)), 1, rep(2, n - 2L), 1))
    L <- methods::as(L, "generalMatrix")
    lomvara:::sparse_engine_path("binomial", matrix(0, n, 0), L, rep(c(0, 1, 1), length.out = n),
                                 rep(1, n), numeric(n), seq_len(n), numeric(n), 1, NULL,
                                 list(tol = -1, max_iter = .Machine$integer.max, solver = "cg"))
  }),
  cox_cholesky = quote({
    n <- 30L
    i <- seq_len(n - 1L)
    L <- Matrix::sparseMatrix(c(i, i + 1L, seq_len(n)), c(i + 1L, i, seq_len(n)),
                              x = c(rep(-1, 2 * (n - 1L)), 1, rep(2, n - 2L), 1))
    L <- methods::as(L, "generalMatrix")
    lomvara:::sparse_engine_path("cox", cbind(sin(seq_len(n)), cos(seq_len(n))), L,
                                 cbind((seq_len(n) * 7) %% n + 1, rep(c(1, 1, 0), length.out = n)),
                                 rep(1, n), numeric(n), seq_len(n), numeric(n), 1, NULL,
                                 list(tol = -1, max_iter = .Machine$integer.max,
                                      solver = "cholesky"))
  }),
  # one conjugate gradient that never meets its tolerance, on two threads
  gaussian_cg_threads = quote({
    n <- 100000L
    i <- seq_len(n - 1L)
    L <- Matrix::sparseMatrix(c(i, i + 1L, seq_len(n)), c(i + 1L, i, seq_len(n)),
                              x = c(rep(-1, 2 * (n - 1L)), 1, rep(2, n - 2L), 1))
    L <- methods::as(L, "generalMatrix")
    lomvara:::sparse_engine_path("gaussian", matrix(0, n, 0), L, sin(seq_len(n) / 50),
                                 rep(1, n), numeric(n), seq_len(n), numeric(n), 1e4, NULL,
                                 list(solver = "cg", cg_tol = 1e-300,
                                      cg_max_iter = .Machine$integer.max, threads = 2))
  }),
  lomvara_cox = quote(
    lomvara::lomvara(Surv(time, status) ~ x1, data = lomvara::karate_sim,
                     network = lomvara::karate, node = "node", family = "cox",
                     lambda = c(1, 0.5), engine = "sparse",
                     control = lomvara::lomvara_control(tol = 0, max_iter = 1e9, score_tol = 0))
  )
)

test_that("SIGINT stops long sparse-engine fits with either solver and through lomvara()", {
  skip_if_not_installed("Matrix")
  procs <- lapply(long_sparse_fits, interruptible_child)
  on.exit(for (p in procs) if (p$is_alive()) p$kill(), add = TRUE)
  expect_interrupt_stops(procs)
})

# The stochastic estimates of the selected-inverse routine check for an
# interrupt at every Lanczos step and every probe.
long_selinv <- list(
  selinv_estimates = quote({
    n <- 400L
    i <- seq_len(n - 1L)
    L <- Matrix::sparseMatrix(c(i, i + 1L, seq_len(n)), c(i + 1L, i, seq_len(n)),
                              x = c(rep(-1, 2 * (n - 1L)), 1, rep(2, n - 2L), 1))
    L <- methods::as(L, "generalMatrix")
    .Call("lomvara_sparse_selinv", L, rep(1, n), 1,
          list(exact = FALSE, estimate = TRUE, probes = 1e6, lanczos_steps = 1e5),
          PACKAGE = "lomvara")
  })
)

test_that("SIGINT stops long stochastic estimates of log det A and diag(A^-1)", {
  skip_if_not_installed("Matrix")
  procs <- lapply(long_selinv, interruptible_child)
  on.exit(for (p in procs) if (p$is_alive()) p$kill(), add = TRUE)
  expect_interrupt_stops(procs)
})

# Folds fitted by forked workers whose fits would go on for hours (the fit to
# all data converged; the folds' controls never stop): the interrupt reaches
# the session waiting for them, which stops, and takes its workers with it.
test_that("SIGINT stops folds running in parallel workers, and the workers", {
  skip_if(!nzchar(Sys.which("pgrep")))
  proc <- callr::r_bg(function() {
    library(lomvara)
    fit <- lomvara(survival::Surv(time, status) ~ x1, data = karate_sim, network = karate,
                   node = "node", family = "cox", lambda = c(1, 0.5))
    job <- lomvara:::fold_job(fit, rep(1:4, length.out = 34), fit$lambda, "deviance")
    job$control[c("tol", "max_iter")] <- list(0, 1e9)
    cat("running\n")
    tryCatch({ lomvara:::map_folds(1:4, job, cores = 2L); "finished" },
             interrupt = function(e) "interrupted")
  }, libpath = .libPaths(), stdout = "|", stderr = "|")
  on.exit(if (proc$is_alive()) proc$kill_tree(), add = TRUE)
  workers <- function() suppressWarnings(system2("pgrep", c("-P", proc$get_pid()), stdout = TRUE))
  expect_true(wait_for_line(proc, "running"))
  deadline <- Sys.time() + 20
  while (length(workers()) < 2L && Sys.time() < deadline) Sys.sleep(0.2)
  expect_length(workers(), 2L)
  proc$interrupt()
  proc$wait(20000)
  expect_false(proc$is_alive())
  expect_identical(proc$get_result(), "interrupted")
  expect_length(workers(), 0L)
})
