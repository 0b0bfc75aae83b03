# The selected inverse of the sparse system A = diag(w) + lambda L + ridge:
# its entries, log det A and the exact degrees of freedom against dense
# computations, its refusals, and the stochastic estimates against the exact
# values.

selinv <- function(...) lomvara:::sparse_selected_inverse(...)

grid_laplacian <- function(rows, cols) {
  id <- matrix(seq_len(rows * cols), rows)
  A <- matrix(0, rows * cols, rows * cols)
  A[cbind(c(id[-rows, ]), c(id[-1, ]))] <- 1
  A[cbind(c(id[, -cols]), c(id[, -1]))] <- 1
  laplacian_of(A + t(A))
}

block_diagonal <- function(...) {
  parts <- list(...)
  n <- sum(vapply(parts, nrow, 1))
  out <- matrix(0, n, n)
  at <- 0
  for (m in parts) {
    k <- at + seq_len(nrow(m))
    out[k, k] <- m
    at <- at + nrow(m)
  }
  out
}

# Small networks with their weights, lambda and ridge: every one positive
# definite, each with a feature that the factor's ordering or pattern must
# get right.
selinv_networks <- function() {
  set.seed(11)
  list(
    path = list(L = path_laplacian(12), w = stats::runif(12, 0.5, 2), lambda = 1.3, ridge = 0),
    grid = list(L = grid_laplacian(4, 5), w = rep(1, 20), lambda = 0.4, ridge = 0),
    # enough fill for long chains of the elimination tree
    "grid 30 x 30" = list(L = grid_laplacian(30, 30), w = stats::runif(900, 0.1, 1), lambda = 5,
                          ridge = 0),
    random = list(L = random_laplacian(30, 0.2), w = stats::runif(30, 0.2, 3), lambda = 2,
                  ridge = 0),
    "disconnected, weighted" = list(L = block_diagonal(connected_laplacian(9, 0.3),
                                                       connected_laplacian(7, 0.4)),
                                    w = stats::runif(16, 0.1, 5), lambda = 0.8, ridge = 0),
    "isolated nodes with a ridge" = list(L = block_diagonal(path_laplacian(6), matrix(0, 3, 3)),
                                         w = c(stats::runif(6), 0, 0, 0), lambda = 1.5,
                                         ridge = 0.25),
    "a node of weight 0" = list(L = connected_laplacian(15, 0.2),
                                w = replace(stats::runif(15, 0.5, 1.5), 4, 0), lambda = 0.6,
                                ridge = 0),
    "per-node ridge, zero weights" = list(L = connected_laplacian(10, 0.3), w = rep(0, 10),
                                          lambda = 1, ridge = seq(0.1, 1, length.out = 10)),
    "lambda = 0" = list(L = connected_laplacian(8, 0.3), w = stats::runif(8, 0.5, 2), lambda = 0,
                        ridge = 0)
  )
}

dense_system <- function(nw) diag(nw$w + nw$ridge, nrow(nw$L)) + nw$lambda * nw$L

test_that("the selected inverse equals the dense inverse on its pattern, log det A its determinant", {
  nets <- selinv_networks()
  for (nm in names(nets)) {
    nw <- nets[[nm]]
    A <- dense_system(nw)
    Ainv <- solve(A)
    res <- selinv(as_dgc(nw$L), nw$w, nw$lambda, ridge = nw$ridge, entries = TRUE)
    expect_equal(res$diag, diag(Ainv), tolerance = 1e-10, info = nm)
    expect_equal(res$logdet, as.numeric(determinant(A)$modulus), tolerance = 1e-10, info = nm)
    expect_equal(res$trace_penalty, sum(Ainv * nw$L), tolerance = 1e-10, info = nm)
    E <- res$entries
    expect_s4_class(E, "dgCMatrix")
    stored <- as.matrix(Matrix::summary(E)[, 1:2])
    expect_equal(E@x, Ainv[stored], tolerance = 1e-10, info = nm)
    # the pattern covers every entry of A (as the trace of A^-1 L needs) and is symmetric
    covered <- matrix(FALSE, nrow(A), ncol(A))
    covered[stored] <- TRUE
    expect_true(all(covered[A != 0]), info = nm)
    expect_true(Matrix::isSymmetric(E), info = nm)
  }
})

test_that("the exact degrees of freedom equal the trace of the dense hat matrix", {
  nets <- selinv_networks()
  set.seed(5)
  for (nm in names(nets)) {
    nw <- nets[[nm]]
    n <- nrow(nw$L)
    for (p in c(0, 2)) {
      X <- matrix(stats::rnorm(n * p), n, p)
      # without weight, or with free intercepts (lambda = 0), the intercepts
      # absorb the covariates
      if (p > 0 && (all(nw$w == 0) || (nw$lambda == 0 && all(nw$ridge == 0)))) {
        expect_error(selinv(as_dgc(nw$L), nw$w, nw$lambda, ridge = nw$ridge, X = X),
                     "cannot be separated", info = nm)
        next
      }
      D <- augmented_design(n, if (p > 0) X)
      penalty <- embedded_penalty(nw$lambda * nw$L + diag(nw$ridge, n), p)
      W <- diag(nw$w, n)
      hat <- D %*% solve(t(D) %*% W %*% D + penalty, t(D) %*% W)
      res <- selinv(as_dgc(nw$L), nw$w, nw$lambda, ridge = nw$ridge, X = if (p > 0) X)
      expect_equal(res$df, sum(diag(hat)), tolerance = 1e-10, info = paste(nm, p))
    }
  }
})

test_that("systems that are singular, indefinite or malformed are refused", {
  L <- block_diagonal(path_laplacian(4), path_laplacian(3))
  w <- c(1, 1, 1, 1, 0, 0, 0)
  expect_error(selinv(as_dgc(L), w, 1), "singular")  # a part without weight
  expect_silent(selinv(as_dgc(L), w, 1, ridge = 1e-3))
  expect_error(selinv(as_dgc(path_laplacian(4)), c(1, 0, 1, 1), 0), "singular")
  expect_error(selinv(as_dgc(-path_laplacian(4)), rep(0.1, 4), 1), "positive definite")
  asym <- path_laplacian(4)
  asym[1, 2] <- -3
  expect_error(selinv(as_dgc(asym), rep(1, 4), 1), "symmetric")
  broken <- as_dgc(path_laplacian(4))
  attr(broken, "i") <- replace(broken@i, 2, 7L)
  expect_error(.Call("lomvara_sparse_selinv", broken, rep(1, 4), 1, list(), PACKAGE = "lomvara"),
               "valid dgCMatrix")
  expect_error(selinv(as_dgc(path_laplacian(4)), rep(1, 3), 1), "length 4")
  expect_error(selinv(as_dgc(path_laplacian(4)), c(1, -1, 1, 1), 1), "non-negative")
  expect_error(selinv(as_dgc(path_laplacian(4)), rep(1, 4), -1), "lambda")
  expect_error(selinv(as_dgc(path_laplacian(4)), rep(1, 4), 1, ridge = c(1, 2)), "ridge")
  # a covariate constant on the connected network is absorbed by the intercepts
  expect_error(selinv(as_dgc(path_laplacian(4)), rep(1, 4), 1, X = matrix(1, 4, 1)),
               "cannot be separated")
  expect_error(selinv(as_dgc(path_laplacian(4)), rep(1, 4), 1, probes = 1, estimate = TRUE),
               "probes")
  expect_error(selinv(as_dgc(path_laplacian(4)), rep(1, 4), 1, exact = FALSE), "estimate")
  # control entries that would otherwise be ignored or truncated
  call <- function(control) {
    .Call("lomvara_sparse_selinv", as_dgc(path_laplacian(4)), rep(1, 4), 1, control,
          PACKAGE = "lomvara")
  }
  expect_error(call(list(probe = 3)), "not one of")
  expect_error(call(list(1)), "named")
  expect_error(call(list(seed = 1, seed = 2)), "twice")
  expect_error(call(list(estimate = TRUE, probes = 2.5)), "whole number")
  expect_error(selinv(as_dgc(path_laplacian(4)), rep(1, 4), 1, exact = FALSE, estimate = TRUE,
                      entries = TRUE), "exact")
})

test_that("the stochastic estimates fall within a few standard errors of the exact values", {
  set.seed(3)
  # a 45 x 45 grid with random extra links and weights: 2025 nodes
  n <- 45 * 45
  L <- Matrix::Matrix(grid_laplacian(45, 45), sparse = TRUE)
  extra <- cbind(sample.int(n, 300, TRUE), sample.int(n, 300, TRUE))
  extra <- extra[extra[, 1] != extra[, 2], ]
  Ad <- Matrix::sparseMatrix(i = extra[, 1], j = extra[, 2], x = stats::runif(nrow(extra)),
                             dims = c(n, n))
  Ad <- Ad + Matrix::t(Ad)
  L <- methods::as(L + Matrix::Diagonal(n, Matrix::rowSums(Ad)) - Ad, "generalMatrix")
  w <- stats::runif(n, 0.2, 2)
  res <- selinv(L, w, 1.5, estimate = TRUE, probes = 40, lanczos_steps = 40, seed = 7)
  est <- res$estimate
  # log det: probe error within 4 standard errors, and the quadrature converged
  expect_gt(est$logdet_se, 0)
  expect_lt(abs(est$logdet - res$logdet), 4 * est$logdet_se)
  expect_lt(est$lanczos_change, 1e-3 * est$logdet_se)
  expect_lt(est$logdet_se, 0.01 * abs(res$logdet))
  # diagonal: standardised errors of about unit spread, no gross outliers
  z <- (est$diag - res$diag) / est$diag_se
  expect_true(all(est$diag_se > 0))
  expect_gt(mean(z^2), 0.6)
  expect_lt(mean(z^2), 1.6)
  expect_lt(mean(abs(z) > 4), 0.005)
  # the seed fixes the probes; the estimates alone need no factorisation
  again <- selinv(L, w, 1.5, estimate = TRUE, exact = FALSE, probes = 40, lanczos_steps = 40,
                  seed = 7)
  expect_null(again$diag)
  keep <- setdiff(names(est), "seconds")
  expect_identical(again$estimate[keep], est[keep])
  other <- selinv(L, w, 1.5, estimate = TRUE, exact = FALSE, probes = 40, lanczos_steps = 40,
                  seed = 8)
  expect_false(identical(other$estimate$diag, est$diag))
  expect_error(selinv(L, w, 1.5, estimate = TRUE, exact = FALSE, cg_max_iter = 2),
               "conjugate gradient")
})
