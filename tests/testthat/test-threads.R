# Threads inside one sparse-engine fit: the control and its checks, and fits
# that do not depend on the thread count. The problems are large enough
# (tens of thousands of observations or nodes) for the loops to be split
# over several threads and many blocks.

grid_laplacian <- function(rows, cols) {
  path <- function(k) {
    Matrix::bandSparse(k, k, c(-1, 1), list(rep(1, k - 1), rep(1, k - 1)))
  }
  A <- kronecker(Matrix::Diagonal(cols), path(rows)) + kronecker(path(cols), Matrix::Diagonal(rows))
  L <- Matrix::Diagonal(x = Matrix::rowSums(A)) - A
  methods::as(methods::as(L, "generalMatrix"), "CsparseMatrix")
}

# Several observations per node of a grid, covariates, responses of every
# family; Cox times with ties, two strata, and (start, stop] windows.
threads_fixture <- function(rows = 40, cols = 50, per_node = 10, seed = 11) {
  set.seed(seed)
  L <- grid_laplacian(rows, cols)
  m <- nrow(L)
  node <- rep(seq_len(m), per_node)
  n <- length(node)
  X <- matrix(stats::rnorm(2 * n), n, 2)
  alpha <- sin(seq_len(m) / 40) + cos(seq_len(m) / 23)
  eta <- alpha[node] + drop(X %*% c(0.4, -0.3))
  stop <- ceiling(stats::rexp(n, exp(eta)) * 20) / 20  # rounded: many ties
  list(L = L, node = node, X = X, n = n, m = m,
       yg = eta + stats::rnorm(n), yb = stats::rbinom(n, 1, stats::plogis(eta)),
       yp = stats::rpois(n, exp(eta)), w = stats::runif(n, 0.5, 1.5),
       stop = stop, status = stats::rbinom(n, 1, 0.7), stratum = rep(1:2, length.out = n),
       start = pmax(stop - stats::runif(n, 0.1, 2), 0) - 0.01)
}

fit_with_threads <- function(threads, family, y, d, node = d$node, X = d$X, L = d$L,
                             lambda = c(4, 1), weights = d$w, ...) {
  # the degrees of freedom from probes unless a case asks otherwise
  engine_path(family, X, L, y, lambda, weights = weights, node = node,
              control = utils::modifyList(list(threads = threads, df = TRUE, df_factor_max = 0,
                                               df_exact_max = 0), list(...)))
}

test_that("a fit is the same on 1, 2 and 4 threads for every family", {
  d <- threads_fixture()
  g <- grid_laplacian(150, 150)  # 22,500 nodes, one observation each
  set.seed(5)
  mg <- nrow(g)
  Xg <- matrix(stats::rnorm(2 * mg), mg, 2)
  cases <- list(
    "gaussian, cg" = list(family = "gaussian", y = sin(seq_len(mg) / 300) + Xg[, 1] +
                            stats::rnorm(mg), L = g, X = Xg, node = seq_len(mg),
                          weights = stats::runif(mg, 0.5, 2), solver = "cg"),
    "gaussian, cholesky" = list(family = "gaussian", y = d$yg, solver = "cholesky"),
    "binomial" = list(family = "binomial", y = d$yb),
    "binomial, df through the factor" = list(family = "binomial", y = d$yb, df_factor_max = 20000),
    "poisson" = list(family = "poisson", y = d$yp),
    "cox, efron, strata" = list(family = "cox", y = cbind(-Inf, d$stop, d$status, d$stratum),
                                ties = "efron"),
    "cox, breslow, counting" = list(family = "cox", y = cbind(d$start, d$stop, d$status),
                                    ties = "breslow", solver = "cg")
  )
  for (nm in names(cases)) {
    args <- c(list(d = d), cases[[nm]])
    one <- do.call(fit_with_threads, c(list(threads = 1), args))
    expect_true(all(one$status == 0L), info = nm)
    expect_identical(one$threads, 1L)
    for (k in c(2, 4)) {
      many <- do.call(fit_with_threads, c(list(threads = k), args))
      skip_if(many$threads < 2, "a build without OpenMP runs every fit on one thread")
      info <- paste(nm, "on", k, "threads")
      expect_identical(many$threads, as.integer(k))
      for (part in c("alpha", "beta", "loglik", "df", "iterations", "status", "cg_iterations"))
        expect_equal(many[[part]], one[[part]], tolerance = 1e-12, info = paste(info, part))
      # the blocks of every sum are the same, so the bits are too
      expect_identical(many[c("alpha", "beta", "loglik")], one[c("alpha", "beta", "loglik")],
                       info = info)
    }
  }
})

test_that("threaded fits solve the same problem as the reference fits", {
  # The penalised normal equations at the fitted coefficients, in dense
  # algebra, on a network small enough for it and a sample large enough for
  # the loops to be split.
  set.seed(8)
  L <- grid_laplacian(20, 25)
  m <- nrow(L)
  node <- sample(rep(seq_len(m), 40))
  n <- length(node)
  X <- matrix(stats::rnorm(2 * n), n, 2)
  y <- sin(node / 30) + drop(X %*% c(1, -0.5)) + stats::rnorm(n)
  w <- stats::runif(n, 0.5, 2)
  lambda <- 3
  f <- engine_path("gaussian", X, L, y, lambda, weights = w, node = node,
                   control = list(threads = 4, solver = "cg", cg_tol = 1e-13))
  Z <- Matrix::sparseMatrix(seq_len(n), node, x = 1, dims = c(n, m))
  D <- cbind(Z, X)
  P <- Matrix::bdiag(lambda * L, Matrix::Matrix(0, 2, 2))
  lhs <- Matrix::crossprod(D, w * D) + P
  theta <- as.numeric(Matrix::solve(lhs, Matrix::crossprod(D, w * y)))
  expect_equal(c(f$alpha, f$beta), theta, tolerance = 1e-8)

  # binomial against glm() once the penalty is negligible
  yb <- stats::rbinom(n, 1, stats::plogis(0.3 * X[, 1]))
  one_node <- methods::as(Matrix::Matrix(0, 1, 1, sparse = TRUE), "generalMatrix")
  fb <- engine_path("binomial", X, one_node, yb, 1, node = rep(1L, n),
                    control = list(threads = 4, tol = 1e-12))
  ref <- stats::glm(yb ~ X, family = stats::binomial())
  expect_equal(c(fb$alpha, fb$beta), unname(stats::coef(ref)), tolerance = 1e-7)
})

test_that("lomvara_control() takes a whole number of threads of at least one", {
  expect_identical(lomvara_control()$threads, 1L)
  expect_identical(lomvara_control(threads = 3)$threads, 3L)
  expect_identical(lomvara_control(threads = 64L)$threads, 64L)  # above the cores: allowed
  for (bad in list(0, -1, 1.5, NA, Inf, "2", c(1, 2), NULL)) {
    expect_error(lomvara_control(threads = bad), "threads", info = deparse(bad))
  }
  # the engine's control carries it, one thread unless asked
  ctrl <- lomvara:::sparse_engine_control(lomvara_control(threads = 2L), 10)
  expect_identical(ctrl$threads, 2)
  old <- unclass(lomvara_control())
  old$threads <- NULL
  expect_identical(lomvara:::sparse_engine_control(old, 10)$threads, 1)
})

test_that("the engine refuses a thread count it cannot use", {
  d <- sparse_fixture(n = 20)
  for (bad in list(0, -2, NA_real_, "2", c(1, 2))) {
    expect_core_error(engine_path("gaussian", d$X, d$L, d$y, 1, control = list(threads = bad)),
                      "std::invalid_argument", "`threads`", printed = FALSE)
  }
})

test_that("the interface passes the thread count to the engine", {
  d <- threads_fixture(rows = 10, cols = 10, per_node = 200)
  edges <- Matrix::summary(Matrix::triu(-d$L, 1))
  net <- data.frame(from = edges$i, to = edges$j)
  dat <- data.frame(y = d$yb, x1 = d$X[, 1], x2 = d$X[, 2], node = d$node)
  fit <- function(threads) {
    lomvara(y ~ x1 + x2, data = dat, network = net, node = "node", family = "binomial",
            lambda = c(2, 0.5), engine = "sparse", control = lomvara_control(threads = threads))
  }
  one <- fit(1)
  four <- fit(4)
  expect_identical(four$control$threads, 4L)
  expect_equal(coef(four), coef(one), tolerance = 1e-12)
})

test_that("the Cox sums over many blocks of risk sets match coxph() and finite differences", {
  # 30,000 observations in two strata: each stratum's risk sets run over
  # several blocks of observations.
  set.seed(21)
  n <- 30000
  g <- rep(1:2, c(12000, 18000))
  x1 <- stats::rnorm(n)
  eta <- 0.5 * x1
  time <- ceiling(stats::rexp(n, exp(eta)) * 50) / 50  # ties
  status <- stats::rbinom(n, 1, 0.7)
  v <- stats::runif(n, 0.5, 2)
  y <- cbind(-Inf, time, status, g)
  dir <- stats::rnorm(n)
  strata <- survival::strata  # found by name in the formula
  for (ties in c("breslow", "efron")) {
    terms <- function(e, x = NULL) lomvara:::sparse_cox_terms(e, y, v, ties, x)
    at <- terms(eta, dir)
    ref <- survival::coxph(survival::Surv(time, status) ~ offset(eta) + strata(g),
                           weights = v, ties = ties)
    expect_equal(at$loglik, ref$loglik[1], tolerance = 1e-11, info = ties)
    h <- 1e-6
    slope <- (terms(eta + h * dir)$loglik - terms(eta - h * dir)$loglik) / (2 * h)
    expect_equal(sum(at$grad * dir), slope, tolerance = 1e-6, info = ties)
    curve <- (terms(eta + h * dir)$grad - terms(eta - h * dir)$grad) / (2 * h)
    expect_equal(-at$hx, curve, tolerance = 1e-5, info = ties)
  }
})

test_that("a process forked after a threaded fit fits on one thread instead of hanging", {
  skip_on_os("windows")  # no fork
  skip_if_not_installed("parallel")
  skip_if_not_installed("callr")
  # The fork happens in a fresh R process: in this session another package's
  # SIGCHLD handler (callr's, loaded by other tests) may reap the forked child
  # before parallel does, and parallel then complains when R exits.
  res <- callr::r(function() {
    n <- 50000L
    i <- seq_len(n - 1L)
    L <- Matrix::sparseMatrix(c(i, i + 1L, seq_len(n)), c(i + 1L, i, seq_len(n)),
                              x = c(rep(-1, 2 * (n - 1L)), 1, rep(2, n - 2L), 1))
    L <- methods::as(L, "generalMatrix")
    fit <- function() {
      lomvara:::sparse_engine_path("gaussian", matrix(0, n, 0), L, as.matrix(sin(seq_len(n) / 50)),
                                   rep(1, n), numeric(n), seq_len(n), numeric(n), 1, NULL,
                                   list(solver = "cg", threads = 4))
    }
    here <- fit()  # the parent's threads exist from here on
    if (here$threads < 2) return(list(threads = here$threads))
    job <- parallel::mcparallel(fit())
    got <- parallel::mccollect(job, wait = FALSE, timeout = 60)
    if (is.null(got)) {
      tools::pskill(job$pid)
      parallel::mccollect(job, wait = FALSE)
    }
    list(threads = here$threads, here = here$alpha, child = if (!is.null(got)) got[[1]])
  }, libpath = .libPaths())
  skip_if(res$threads < 2, "a build without OpenMP runs every fit on one thread")
  if (is.null(res$child)) {
    fail("the fit in the forked process did not finish")
  } else {
    expect_identical(res$child$threads, 1L)
    expect_identical(res$child$alpha, res$here)
  }
})
