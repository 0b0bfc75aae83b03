# The sparse engine: agreement with the dense entry points for every family
# and both solvers, the O(n log n) Cox terms against the O(n^2) formulas,
# refusals of systems it cannot solve, the lambda path, the solver choice and
# the R interface with engine = "sparse".

test_that("gaussian fits equal the dense joint solve to rounding error", {
  pr <- sparse_problem()
  n <- nrow(pr$L)
  w0 <- replace(pr$w, 3, 0)  # a node of weight zero is fitted from its neighbours
  cases <- expand.grid(p = c(0, 2), weights = c("unit", "random", "zero"),
                       solver = c("cholesky", "cg"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    X <- pr$X[, seq_len(cs$p), drop = FALSE]
    w <- switch(cs$weights, unit = rep(1, n), random = pr$w, zero = w0)
    dense <- core("mivo_solver_naive", X, pr$L, matrix(pr$y), 0.7, diag(w))[, 1]
    f <- sparse_fit("gaussian", X, as_dgc(pr$L), pr$y, w, NULL, 0.7, NULL,
                    list(solver = cs$solver))
    tol <- if (cs$solver == "cholesky") 1e-12 else 1e-8
    expect_equal(c(f$alpha, f$beta), dense, tolerance = tol, info = paste(cs, collapse = " "))
    expect_identical(f$solver, cs$solver)
    expect_length(f$beta, cs$p)
  }
})

test_that("logistic fits follow the dense Newton iterations step for step", {
  pr <- sparse_problem()
  n <- nrow(pr$L)
  cases <- expand.grid(p = c(0, 2), max_iter = c(1L, 3L, 100L), solver = c("cholesky", "cg"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    X <- pr$X[, seq_len(cs$p), drop = FALSE]
    theta0 <- matrix(0, n + cs$p)
    dense <- capture_run(if (cs$p == 0) {
      core("mivo_logistic_fit_noX", pr$L, matrix(pr$yb), 0.5, theta0, 1e-9, cs$max_iter, TRUE)
    } else {
      core("mivo_logistic_fit", X, pr$L, matrix(pr$yb), 0.5, theta0, 1e-9, cs$max_iter, TRUE)
    })
    ours <- capture_run(sparse_fit("binomial", X, as_dgc(pr$L), pr$yb, NULL, NULL, 0.5, NULL,
                                   list(tol = 1e-9, max_iter = cs$max_iter, verbose = TRUE,
                                        solver = cs$solver)))
    info <- paste(cs, collapse = " ")
    expect_equal(c(ours$value$alpha, ours$value$beta), dense$value[, 1], tolerance = 1e-8, info = info)
    # same progress lines, so the same number of steps and the same stop
    expect_identical(ours$output, dense$output, info = info)
    expect_identical(ours$value$iterations, min(cs$max_iter, length(dense$output)), info = info)
  }
})

test_that("a logistic step that pushes a probability past the guards ends the fit as in the dense loop", {
  # separable outcomes on two linked cliques and a tiny penalty
  L <- connected_laplacian(12, 0)
  y <- rep(c(0, 1), each = 6)
  dense <- capture_run(core("mivo_logistic_fit_noX", L, matrix(y), 1e-4, matrix(0, 12), 1e-10, 100L, TRUE))
  ours <- capture_run(sparse_fit("binomial", NULL, as_dgc(L), y, NULL, NULL, 1e-4, NULL,
                                 list(tol = 1e-10, max_iter = 100, verbose = TRUE)))
  expect_lt(length(dense$output), 100)
  expect_identical(ours$output, dense$output)
  expect_equal(ours$value$alpha, dense$value[, 1], tolerance = 1e-8)
})

test_that("Cox fits follow the dense Newton iterations, ties included", {
  pr <- sparse_problem()
  n <- nrow(pr$L)
  expect_true(anyDuplicated(pr$time[pr$delta == 1]) > 0)
  for (p in c(0, 2)) for (solver in c("cholesky", "cg")) {
    X <- pr$X[, seq_len(p), drop = FALSE]
    theta0 <- matrix(0, n + p)
    dense <- capture_run(if (p == 0) {
      core("mivo_cox_fit_noX", pr$L, matrix(pr$time), matrix(pr$delta), 0.8, theta0, 1e-7, 60L, TRUE)
    } else {
      core("mivo_cox_fit", X, pr$L, matrix(pr$time), matrix(pr$delta), 0.8, theta0, 1e-7, 60L, TRUE)
    })
    ours <- capture_run(sparse_fit("cox", X, as_dgc(pr$L), pr$time, NULL, pr$delta, 0.8, NULL,
                                   list(tol = 1e-7, max_iter = 60, verbose = TRUE, solver = solver)))
    info <- paste(p, solver)
    expect_equal(c(ours$value$alpha, ours$value$beta), dense$value[, 1], tolerance = 1e-7, info = info)
    expect_identical(ours$output, dense$output, info = info)
  }
})

# O(n^2) references, straight from the formulas: S(j) sums exp(eta) over
# {k : time(k) >= time(j)}, the sums below run over events j with
# time(j) <= time(i).
cox_terms_quadratic <- function(eta, time, delta, exact_difference = FALSE) {
  e <- exp(eta)
  R <- outer(time, time, function(tj, ti) ti >= tj)  # R[j, i]
  S <- as.numeric(R %*% e)
  ev <- delta == 1
  grad <- hess <- numeric(length(eta))
  for (i in seq_along(eta)) {
    js <- which(ev & R[, i])
    grad[i] <- delta[i] - sum(e[i] / (S[js] + 1e-8))
    # S(j) - e(i) either as written, or as the sum over the rest of the set
    diff <- if (exact_difference) vapply(js, function(j) sum(e[R[j, ] & seq_along(e) != i]), 0) else S[js] - e[i]
    hess[i] <- sum(e[i] * diff / (S[js]^2 + 1e-8))
  }
  list(grad = grad, hess = hess, z = eta + grad / (hess + 1e-8),
       pll = sum(eta[ev] - log(S[ev])))
}

test_that("the O(n log n) Cox terms equal the O(n^2) formulas, ties and edge cases included", {
  set.seed(5)
  n <- 30
  cases <- list(
    ties = list(eta = stats::rnorm(n), time = sample(1:8, n, TRUE), delta = stats::rbinom(n, 1, 0.7)),
    distinct = list(eta = stats::rnorm(n, sd = 2), time = stats::rexp(n), delta = stats::rbinom(n, 1, 0.5)),
    # censored before the first event (in no risk set); the latest time an
    # event (alone in its risk set); all tied
    edges = list(eta = c(0.3, -1, 2, 0, 1), time = c(0.5, 1, 2, 2, 9), delta = c(0, 1, 1, 0, 1)),
    all_tied = list(eta = c(0.1, 0.2, -0.3), time = c(1, 1, 1), delta = c(1, 0, 1))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    ours <- lomvara:::sparse_cox_terms(cs$eta, cs$time, cs$delta)
    ref <- cox_terms_quadratic(cs$eta, cs$time, cs$delta)
    expect_equal(ours$hess, ref$hess, tolerance = 1e-10, info = nm)
    expect_equal(ours$grad, ref$grad, tolerance = 1e-10, info = nm)
    expect_equal(ours$z, ref$z, tolerance = 1e-10, info = nm)
    expect_equal(ours$pll, ref$pll, tolerance = 1e-12, info = nm)
    expect_equal(ours$pll, core("cox_pll", matrix(cs$eta), matrix(cs$time), matrix(cs$delta)),
                 tolerance = 1e-12, info = nm)
    expect_true(all(ours$hess >= 0), info = nm)
  }
  edge <- lomvara:::sparse_cox_terms(cases$edges$eta, cases$edges$time, cases$edges$delta)
  expect_identical(edge$hess[1], 0)             # in no risk set
  expect_identical(edge$z[1], cases$edges$eta[1])
})

test_that("the Cox Hessian stays accurate and non-negative when one observation dominates its risk sets", {
  # e(5) is e^30: S(j) - e(5) cancels almost completely in the textbook form
  eta <- c(0, 0.5, -0.2, 0.1, 30, 0)
  time <- c(1, 2, 3, 4, 5, 6)
  delta <- c(1, 1, 1, 1, 1, 1)
  ours <- lomvara:::sparse_cox_terms(eta, time, delta)
  exact <- cox_terms_quadratic(eta, time, delta, exact_difference = TRUE)
  expect_equal(ours$hess, exact$hess, tolerance = 1e-10)
  expect_true(all(ours$hess >= 0))
})

test_that("systems the sparse engine cannot solve stop with a clear error", {
  L <- path_laplacian(6)
  Lasym <- L
  Lasym[1, 2] <- -2
  two_paths <- as.matrix(Matrix::bdiag(L, 0.3 * L))
  cases <- list(
    list(quote(sparse_fit("gaussian", NULL, as_dgc(L), 1:6, NULL, NULL, -1)), "non-negative"),
    list(quote(sparse_fit("gaussian", NULL, as_dgc(Lasym), 1:6, NULL, NULL, 1)), "not symmetric"),
    list(quote(sparse_fit("gaussian", NULL, as_dgc(L), 1:6, c(0, rep(1, 5)), NULL, 0)), "singular"),
    list(quote(sparse_fit("gaussian", NULL, as_dgc(L), 1:6, c(0, rep(1, 5)), NULL, 0,
                          control = list(solver = "cg"))), "singular"),
    # two unlinked paths, one without any weight: singular whatever lambda,
    # though rounding leaves the factorisation a tiny pivot
    list(quote(sparse_fit("gaussian", NULL, as_dgc(two_paths), 1:12, rep(c(1, 0), each = 6),
                          NULL, 3)), "singular"),
    list(quote(sparse_fit("gaussian", NULL, as_dgc(two_paths), 1:12, rep(c(1, 0), each = 6),
                          NULL, 3, control = list(solver = "cg"))), "singular"),
    # a column constant on the connected network is the intercepts' mean
    list(quote(sparse_fit("gaussian", matrix(1, 6, 1), as_dgc(L), 1:6, NULL, NULL, 1)),
         "cannot be separated"),
    # lambda = 0 and an observation censored before every event: zero weight
    list(quote(sparse_fit("cox", NULL, as_dgc(L), 1:6, NULL, c(0, 1, 1, 1, 1, 1), 0)), "singular"),
    list(quote(sparse_fit("binomial", NULL, as_dgc(L), c(0, 1, 0, 1, 1, 0), NULL, NULL, 1,
                          control = list(max_iter = 0))), "max_iter"),
    list(quote(sparse_fit("gaussian", NULL, as_dgc(L), 1:5, NULL, NULL, 1)), "`y`"),
    list(quote(sparse_fit("gaussian", NULL, as_dgc(L), 1:6, NULL, NULL, 1, theta_init = 1:3)),
         "theta_init")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  # the dense engine gives a number for the asymmetric penalty; we refuse it
  expect_true(all(is.finite(core("mivo_solver_noX", Lasym, matrix(1:6), 1, diag(6)))))
})

test_that("the sparse routines refuse a corrupted dgCMatrix and arguments of the wrong type", {
  Ls <- as_dgc(path_laplacian(4))
  corrupt <- function(slot, value) { m <- Ls; attr(m, slot) <- value; m }
  bad <- list(
    "p too short" = corrupt("p", Ls@p[-1]), "p not from 0" = corrupt("p", Ls@p + 1L),
    "p decreasing" = corrupt("p", rev(Ls@p)), "p NA" = corrupt("p", replace(Ls@p, 2, NA)),
    "p past the end of i" = corrupt("p", replace(Ls@p, 5, .Machine$integer.max)),
    "p double" = corrupt("p", as.double(Ls@p)),
    "i out of range" = corrupt("i", replace(Ls@i, 2, 4L)),
    "i negative" = corrupt("i", replace(Ls@i, 2, -1L)), "i NA" = corrupt("i", replace(Ls@i, 2, NA)),
    "i unsorted" = corrupt("i", replace(Ls@i, 1:2, Ls@i[2:1])), "i empty" = corrupt("i", integer(0)),
    "x too short" = corrupt("x", Ls@x[-1]), "x integer" = corrupt("x", as.integer(Ls@x)),
    "Dim negative" = corrupt("Dim", c(-1L, -1L)), "Dim NA" = corrupt("Dim", c(NA, NA)),
    "Dim of length 1" = corrupt("Dim", 4L), "Dim dropped" = corrupt("Dim", NULL),
    "a base matrix" = path_laplacian(4), "a dgeMatrix" = Matrix::Matrix(path_laplacian(4), sparse = FALSE)
  )
  for (nm in names(bad)) {
    expect_core_error(core("sparse_fit", "gaussian", matrix(0, 4, 0), bad[[nm]], as.double(1:4), NULL,
                           NULL, 1, NULL, list()), "std::invalid_argument",
                      "the penalty must be a valid dgCMatrix", printed = FALSE, fixed = TRUE)
    expect_core_error(core("sparse_analyse", bad[[nm]], 2e7, 2e8), "std::invalid_argument",
                      "the penalty must be a valid dgCMatrix", printed = FALSE, fixed = TRUE)
  }
  # a family, a control or limits of the wrong type are refused before they are read
  for (limit in list(as.raw(1), "1", c(1, 2), list(1))) {
    expect_core_error(core("sparse_analyse", Ls, limit, 2e8), "std::invalid_argument",
                      "`max_factor_nnz` and `max_factor_flops`", printed = FALSE)
    expect_core_error(core("sparse_analyse", Ls, 2e7, limit), "std::invalid_argument",
                      "`max_factor_nnz` and `max_factor_flops`", printed = FALSE)
  }
  expect_core_error(core("sparse_fit", character(0), matrix(0, 4, 0), Ls, as.double(1:4), NULL, NULL,
                         1, NULL, list()), "std::invalid_argument", "`family`", printed = FALSE)
  expect_core_error(core("sparse_fit", "gaussian", matrix(0, 4, 0), Ls, as.double(1:4), NULL, NULL,
                         1, NULL, c(tol = 1e-6)), "std::invalid_argument", "`control` must be a list",
                    printed = FALSE)
  expect_core_error(core("sparse_fit", "binomial", matrix(0, 4, 0), Ls, c(0, 1, 1, 0), NULL, NULL,
                         1, NULL, list(tol = sum)), "std::invalid_argument", "control `tol`",
                    printed = FALSE)
})

test_that("a lambda path reuses one analysis and equals warm-started single fits", {
  pr <- sparse_problem(n = 30)
  Ls <- as_dgc(pr$L)
  lam <- c(4, 1, 0.25)
  for (fam in c("gaussian", "binomial")) {
    y <- if (fam == "gaussian") pr$y else pr$yb
    path <- lomvara:::sparse_core_path(fam, pr$X, Ls, y, NULL, NULL, lam, NULL, list(tol = 1e-10))
    theta <- NULL
    for (k in seq_along(lam)) {
      f <- sparse_fit(fam, pr$X, Ls, y, NULL, NULL, lam[k], theta, list(tol = 1e-10))
      expect_equal(path$alpha[, k], f$alpha, tolerance = 1e-10, info = fam)
      expect_equal(path$beta[, k], f$beta, tolerance = 1e-10, info = fam)
      theta <- c(f$alpha, f$beta)
    }
  }
  expect_error(lomvara:::sparse_core_path("gaussian", NULL, Ls, pr$y, lambda = c(1, 2)), "decreasing")
})

test_that("the solver is chosen from the predicted fill of the factor", {
  # a path orders without fill: the factor has one entry below the diagonal per column
  s <- lomvara:::choose_sparse_solver(as_dgc(path_laplacian(50)))
  expect_identical(as.character(s), "cholesky")
  expect_identical(attr(s, "factor_nnz"), 49)
  # a complete graph fills in completely: n (n - 1) / 2 entries
  Lr <- as_dgc(random_laplacian(40, 1))
  s <- lomvara:::choose_sparse_solver(Lr)
  expect_identical(attr(s, "factor_nnz"), 40 * 39 / 2)
  expect_identical(as.character(lomvara:::choose_sparse_solver(Lr, max_factor_nnz = 500)), "cg")
  f <- sparse_fit("gaussian", NULL, Lr, stats::rnorm(40), NULL, NULL, 1, NULL,
                  list(max_factor_nnz = 500))
  expect_identical(f$solver, "cg")
})

test_that("on large graphs a sampled ball screens out factors that would fill in", {
  n <- 30000
  path <- Matrix::bandSparse(n, k = 0:1, diagonals = list(c(1, rep(2, n - 2), 1), rep(-1, n - 1)),
                             symmetric = TRUE)
  s <- lomvara:::choose_sparse_solver(path)
  expect_identical(as.character(s), "cholesky")
  expect_false(attr(s, "sampled"))
  expect_identical(attr(s, "factor_nnz"), n - 1)
  # a random graph of mean degree 10 is an expander: its factor fills in
  set.seed(8)
  i <- sample.int(n, 5 * n, TRUE)
  j <- sample.int(n, 5 * n, TRUE)
  A <- Matrix::sparseMatrix(i = c(i, j), j = c(j, i), x = 1, dims = c(n, n))
  A <- A + Matrix::bandSparse(n, k = 1, diagonals = list(rep(1, n - 1)), symmetric = TRUE)
  A@x[] <- 1
  Lr <- Matrix::Diagonal(n, Matrix::rowSums(A)) - A
  s <- lomvara:::choose_sparse_solver(Lr)
  expect_identical(as.character(s), "cg")
  expect_true(attr(s, "sampled"))
})

test_that("the sparse engine prints nothing unless asked", {
  pr <- sparse_problem(n = 20)
  Ls <- as_dgc(pr$L)
  expect_silent(sparse_fit("binomial", pr$X, Ls, pr$yb, NULL, NULL, 1, NULL, list(max_iter = 2)))
  expect_silent(sparse_fit("cox", pr$X, Ls, pr$time, NULL, pr$delta, 1, NULL, list(max_iter = 2)))
})

test_that("lomvara() gives the same fits with engine = \"sparse\" as with engine = \"dense\"", {
  d <- karate_sim
  for (fam in c("gaussian", "binomial", "cox")) {
    form <- switch(fam, gaussian = y ~ x1 + x2, binomial = case ~ x1 + x2,
                   cox = survival::Surv(time, status) ~ x1 + x2)
    fits <- lapply(c("dense", "sparse"), function(engine) {
      lomvara(form, data = d, network = karate, node = "node", family = fam,
              lambda = c(2, 0.5), engine = engine)
    })
    tol <- if (fam == "gaussian") 1e-10 else 1e-6
    expect_equal(coef(fits[[2]]), coef(fits[[1]]), tolerance = tol, info = fam)
    expect_identical(fits[[2]]$engine, "sparse")
  }
})

test_that("engine = \"auto\" picks the sparse engine for large sparse networks", {
  expect_identical(lomvara:::choose_engine(1000, 2, as_dgc(path_laplacian(1000))), "sparse")
  expect_identical(lomvara:::choose_engine(50, 2, path_laplacian(50)), "dense")
  expect_identical(lomvara:::choose_engine(300, 0, random_laplacian(300, 0.9)), "dense")
  expect_identical(lomvara:::choose_engine(5000, 0, Matrix::Diagonal(5000)), "sparse")
})

test_that("a session routine refuses anything but a live session", {
  other <- getNativeSymbolInfo("lomvara_cox_pll", "lomvara")$address  # a foreign external pointer
  for (s in list(other, NULL, 1, list())) {
    expect_error(.Call("lomvara_sparse_session_fit", s, 1, NULL, 5L, PACKAGE = "lomvara"),
                 "not a live sparse-engine session")
    expect_error(.Call("lomvara_sparse_session_df", s, 1, NULL, PACKAGE = "lomvara"),
                 "not a live sparse-engine session")
  }
})
