# Least squares: minimises sum w (y - eta)^2 + lambda alpha' L alpha, which is
# the gaussian log-likelihood with unit scale up to a factor 2.

gaussian_parts <- glm_family_parts(stats::gaussian)

families$gaussian <- new_family(
  name = "gaussian",
  label = "Penalised least squares",
  defaults = list(tol = 1e-8, max_iter = 1L),
  iterative = FALSE,
  common_level = FALSE,
  strata = FALSE,
  scale_estimated = TRUE,
  hessian_diagonal = TRUE,
  stats_family = stats::gaussian,

  response = function(y, weights, strata, name = "y") {
    no_strata(strata, "gaussian")
    if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
    if (!is.numeric(y) || is.matrix(y) || anyNA(y) || any(!is.finite(y))) {
      stop_arg(name, "must be a numeric vector of finite values for family = \"gaussian\".")
    }
    list(y = as.numeric(y), weights = weights)
  },
  engine_y = function(resp) matrix(resp$y, ncol = 1L),
  dense_ok = function(resp, offset) TRUE,
  dense = function(X, P, resp, offset, lambda, theta, control) {
    Y <- matrix(resp$y - offset, ncol = 1L)
    W <- diag(resp$weights, length(resp$y))
    if (ncol(X) == 0L) .Call(lomvara_mivo_solver_noX, P, Y, lambda, W)
    else .Call(lomvara_mivo_solver_naive, X, P, Y, lambda, W)
  },

  # R: L, W.  Core: conversion copy, or the embedded (n + p) penalty, then
  # the dense system and its LU factors.
  dense_doubles = function(n, p) {
    m <- n + p
    if (p == 0) 2 * n^2 + 2 * n^2 else 2 * n^2 + max(n^2 + m^2, 2 * m^2)
  },
  start = function(resp, offset) numeric(length(resp$y)),
  mean = identity,
  state = function(eta, resp) {
    r <- resp$y - eta
    rss <- sum(resp$weights * r^2)
    list(mu = eta, gradient = resp$weights * r, hess = resp$weights,
         loglik = -0.5 * rss, deviance = rss)
  },
  hessian = function(eta, resp) diag(resp$weights, length(eta)),
  deviance = function(eta, resp) sum(resp$weights * (resp$y - eta)^2),
  null_deviance = function(resp, offset) {
    w <- resp$weights
    r <- resp$y - offset
    sum(w * (r - sum(w * r) / sum(w))^2)
  },
  # the log-likelihood with the scale estimated by maximum likelihood, as
  # logLik.lm gives it; the scale counts as one more degree of freedom
  loglik = function(eta, resp) {
    w <- resp$weights
    ok <- w > 0
    n <- sum(ok)
    dev <- sum(w * (resp$y - eta)^2)
    0.5 * (sum(log(w[ok])) - n * (log(2 * pi) + 1 - log(n) + log(dev)))
  },
  loglik_df = 1,
  curvature = function(resp) sum(resp$weights) / length(resp$weights),
  unidentified = function(resp, group, G = max(group)) logical(G),

  at_boundary = function(mu, resp) FALSE,
  residual_types = c("deviance", "pearson", "response", "working"),
  residuals = function(eta, resp, type) {
    r <- resp$y - eta
    if (type %in% c("response", "working")) r else sqrt(resp$weights) * r
  },
  measures = c("mse", "mae"),
  fold_loss = function(measure, eta, resp, test) {
    w <- resp$weights[test]
    r <- resp$y[test] - eta[test, , drop = FALSE]
    value <- if (measure == "mse") colSums(w * r^2) / sum(w) else colSums(w * abs(r)) / sum(w)
    list(value = value, weight = sum(w))
  }
)

# Families without strata refuse them by name.
no_strata <- function(strata, family) {
  if (!is.null(strata)) {
    stop_arg("formula", "has strata(), which only family = \"cox\" takes (not \"", family, "\").")
  }
}
