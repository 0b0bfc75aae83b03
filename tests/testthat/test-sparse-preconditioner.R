# The conjugate gradient's preconditioners: the multigrid cycle, the diagonal
# and the automatic choice between them give the direct solver's solutions on
# networks with isolated nodes, unlinked parts, nodes without weight tied to
# weighted ones and nodes held by the ridge alone, for lambda and weights of
# many magnitudes; the multigrid keeps the iteration count low where the
# diagonal needs thousands; binomial and Cox fits through it solve their
# score equations; a singular system is refused as before. The networks have
# more than a few hundred nodes so that the hierarchy has coarse levels.

grid_penalty <- function(side) {
  P <- Matrix::bandSparse(side, k = 0:1, diagonals = list(c(1, rep(2, side - 2), 1), rep(-1, side - 1)),
                          symmetric = TRUE)
  I <- Matrix::Diagonal(side)
  methods::as(Matrix::kronecker(I, P) + Matrix::kronecker(P, I), "generalMatrix")
}

# Laplacian of a block model on n nodes (edges mostly inside `blocks` blocks,
# unit or random weights), as a sparse matrix.
block_penalty <- function(n, blocks = 8, deg = 6, seed = 1, weighted = FALSE) {
  set.seed(seed)
  m <- n * deg / 2
  b <- sample.int(blocks, n, TRUE)
  i <- sample.int(n, m, TRUE)
  j <- vapply(i, function(k) {
    same <- which(b == b[k])
    if (stats::runif(1) < 0.8) same[sample.int(length(same), 1)] else sample.int(n, 1)
  }, 1L)
  keep <- i != j
  x <- if (weighted) 10^stats::runif(sum(keep), -2, 2) else 1
  A <- Matrix::sparseMatrix(i = i[keep], j = j[keep], x = x, dims = c(n, n))
  A <- A + Matrix::t(A)
  methods::as(Matrix::Diagonal(n, Matrix::rowSums(A)) - A, "generalMatrix")
}

# The networks and their weights and ridges: each case gives L (sparse), the
# node weights w and the ridge r.
preconditioner_cases <- function() {
  set.seed(11)
  g <- grid_penalty(36)
  n <- nrow(g)
  sbm <- block_penalty(900, weighted = TRUE)
  # 120 isolated nodes beside the block model, weighted as they must be
  iso <- methods::as(Matrix::bdiag(sbm, Matrix::Diagonal(120, 0)), "generalMatrix")
  parts <- methods::as(Matrix::bdiag(grid_penalty(20), 3 * grid_penalty(15),
                                     block_penalty(300, seed = 2)), "generalMatrix")
  np <- nrow(parts)
  list(
    "grid, unit weights" = list(L = g, w = rep(1, n), r = numeric(n)),
    "grid, weights from 1e-6 to 1e6" = list(L = g, w = 10^stats::runif(n, -6, 6), r = numeric(n)),
    "grid, most nodes without weight" =
      list(L = g, w = ifelse(stats::runif(n) < 0.8, 0, stats::runif(n, 0.5, 2)), r = numeric(n)),
    "block model with isolated nodes" =
      list(L = iso, w = c(stats::runif(900, 0.1, 3), 10^stats::runif(120, -6, 6)), r = numeric(1020)),
    "three unlinked parts, one held by the ridge alone" =
      list(L = parts, w = c(stats::runif(400, 0, 2), numeric(225), stats::runif(300)),
           r = c(numeric(400), 1e-3, numeric(224), numeric(300))),
    "ridge-only nodes among nodes without weight" =
      list(L = g, w = replace(numeric(n), seq(1, n, by = 97), 1), r = replace(numeric(n), seq(5, n, 50), 0.2))
  )
}

test_that("every preconditioner gives the direct solver's solution", {
  for (nm in names(preconditioner_cases())) {
    cs <- preconditioner_cases()[[nm]]
    n <- nrow(cs$L)
    set.seed(3)
    y <- stats::rnorm(n, sd = 2)
    for (lam in c(1e-3, 1, 1e3, 1e6)) {
      A <- lam * cs$L + Matrix::Diagonal(n, cs$w + cs$r)
      b <- cs$w * y
      direct <- drop(as.matrix(Matrix::solve(Matrix::Cholesky(methods::as(A, "symmetricMatrix")), b)))
      for (pre in c("multigrid", "jacobi", "auto")) {
        info <- sprintf("%s, lambda %g, %s", nm, lam, pre)
        f <- engine_path("gaussian", NULL, cs$L, y, lam, weights = cs$w, ridge = cs$r,
                         control = list(solver = "cg", preconditioner = pre, cg_max_iter = 20000))
        expect_identical(f$status, 0L, info = info)
        a <- f$alpha[, 1]
        # the conjugate gradient's criterion: a relative residual of cg_tol
        expect_lt(sqrt(sum((A %*% a - b)^2)) / sqrt(sum(b^2)), 1e-9, label = info)
        # and the error in the energy norm of A, which the residual bounds
        # (by the residual over the square root of A's smallest eigenvalue:
        # with weights from 1e-6 to 1e6 the diagonal's solution is within
        # 1e-6, the multigrid's within 1e-8)
        e <- a - direct
        expect_lt(sqrt(sum(e * (A %*% e)) / sum(direct * (A %*% direct))), 1e-5, label = info)
      }
    }
  }
})

test_that("the multigrid needs tens of iterations where the diagonal needs thousands", {
  g <- grid_penalty(60)
  n <- nrow(g)
  set.seed(5)
  y <- stats::rnorm(n)
  iters <- function(lam, pre) {
    engine_path("gaussian", NULL, g, y, lam,
                control = list(solver = "cg", preconditioner = pre, cg_max_iter = 50000))$cg_iterations
  }
  for (lam in c(1e2, 1e4, 1e6)) {
    mg <- iters(lam, "multigrid")
    jac <- iters(lam, "jacobi")
    expect_lt(mg, 50, label = paste("multigrid at lambda", lam))
    expect_lt(5 * mg, jac, label = paste("multigrid against Jacobi at lambda", lam))
    # the automatic choice moves to the multigrid once Jacobi is slow
    expect_lt(iters(lam, "auto"), 100 + 2 * mg, label = paste("auto at lambda", lam))
  }
  # and stays with Jacobi where it is fast
  expect_identical(iters(1e-2, "auto"), iters(1e-2, "jacobi"))
})

test_that("binomial and Cox fits through the multigrid solve their score equations", {
  g <- grid_penalty(40)
  n <- nrow(g)
  set.seed(8)
  X <- matrix(stats::rnorm(2 * n), n, 2)
  a <- sin(seq_len(n) / 200)
  eta0 <- a + drop(X %*% c(0.5, -0.5))
  yb <- stats::rbinom(n, 1, stats::plogis(eta0))
  time <- stats::rexp(n, exp(eta0))
  status <- stats::rbinom(n, 1, 0.7)
  lam <- c(1e3, 10, 0.1)
  ridge <- c(1, numeric(n - 1))
  for (pre in c("multigrid", "jacobi")) {
    ctrl <- list(tol = 1e-12, max_iter = 100, solver = "cg", preconditioner = pre)
    fb <- engine_path("binomial", X, g, yb, lam, ridge = ridge, control = ctrl)
    fc <- engine_path("cox", X, g, cbind(time, status), lam, ridge = ridge, control = ctrl)
    expect_identical(fb$status, rep(0L, 3), info = pre)
    expect_identical(fc$status, rep(0L, 3), info = pre)
    for (k in seq_along(lam)) {
      info <- paste(pre, "lambda", lam[k])
      eta <- fb$alpha[, k] + drop(X %*% fb$beta[, k])
      g1 <- yb - stats::plogis(eta)
      score <- c(g1 - as.numeric(lam[k] * g %*% fb$alpha[, k]) - ridge * fb$alpha[, k], crossprod(X, g1))
      expect_lt(max(abs(score)), 1e-7, label = paste("binomial", info))
      eta <- fc$alpha[, k] + drop(X %*% fc$beta[, k])
      g2 <- lomvara:::sparse_cox_terms(eta, cbind(time, status))$grad
      score <- c(g2 - as.numeric(lam[k] * g %*% fc$alpha[, k]) - ridge * fc$alpha[, k], crossprod(X, g2))
      expect_lt(max(abs(score)), 1e-7, label = paste("Cox", info))
    }
    if (pre == "multigrid") {
      mg <- list(b = fb, c = fc)
    } else {
      expect_equal(fb$alpha, mg$b$alpha, tolerance = 1e-7)
      expect_equal(fc$alpha, mg$c$alpha, tolerance = 1e-6)
    }
  }
})

test_that("a singular system is refused whatever the preconditioner", {
  g <- grid_penalty(25)
  n <- nrow(g)
  two <- methods::as(Matrix::bdiag(g, g), "generalMatrix")
  for (pre in c("multigrid", "jacobi", "auto")) {
    ctrl <- list(solver = "cg", preconditioner = pre)
    # a part without weight or ridge
    f <- engine_path("gaussian", NULL, two, stats::rnorm(2 * n), 3,
                     weights = rep(c(1, 0), each = n), control = ctrl)
    expect_identical(f$status, 2L, info = pre)
    expect_match(f$message, "singular", info = pre)
    # lambda = 0 and a node without weight
    f <- engine_path("gaussian", NULL, g, stats::rnorm(n), c(1, 0),
                     weights = replace(rep(1, n), 7, 0), control = ctrl)
    expect_identical(f$status, c(0L, 2L), info = pre)
    expect_match(f$message[2], "singular", info = pre)
  }
})

test_that("the preconditioner is a checked control", {
  expect_identical(lomvara_control()$preconditioner, "auto")
  expect_identical(lomvara_control(preconditioner = "jacobi")$preconditioner, "jacobi")
  expect_error(lomvara_control(preconditioner = "ilu"), "preconditioner")
  # and reaches the engine
  expect_identical(lomvara:::sparse_engine_control(lomvara_control(preconditioner = "jacobi"), 10)$preconditioner,
                   "jacobi")
  g <- grid_penalty(5)
  for (bad in list("ilu", NA_character_, c("auto", "jacobi"), 1)) {
    expect_error(engine_path("gaussian", NULL, g, stats::rnorm(25), 1,
                             control = list(preconditioner = bad)),
                 "control `preconditioner` must be")
  }
})
