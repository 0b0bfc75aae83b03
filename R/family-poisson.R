# Poisson regression with the log link: maximises sum w (y eta - e^eta) minus
# (lambda / 2) alpha' L alpha; an exposure enters as offset(log(exposure)).

poisson_parts <- glm_family_parts(stats::poisson)

families$poisson <- new_family(
  name = "poisson",
  label = "Penalised Poisson regression",
  defaults = list(tol = 1e-8, max_iter = 100L),
  iterative = TRUE,
  common_level = FALSE,
  strata = FALSE,
  scale_estimated = FALSE,
  hessian_diagonal = TRUE,
  stats_family = stats::poisson,

  response = function(y, weights, strata, name = "y") {
    no_strata(strata, "poisson")
    if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
    if (!is.numeric(y) || is.matrix(y) || !all_finite(y) || any(y < 0)) {
      stop_arg(name, "must be non-negative counts without NA for family = \"poisson\".")
    }
    if (any(y != round(y))) warning("non-integer counts in a poisson fit.", call. = FALSE)
    list(y = as.numeric(y), weights = weights)
  },
  engine_y = function(resp) matrix(resp$y, ncol = 1L),
  dense_ok = function(resp, offset) FALSE,
  dense = NULL,

  dense_doubles = NULL,
  # starting linear predictors, as glm starts: log(y + 0.1)
  start = function(resp, offset) log(resp$y + 0.1) - offset,
  mean = exp,
  state = function(eta, resp) {
    mu <- exp(eta)
    w <- resp$weights
    list(mu = mu, gradient = w * (resp$y - mu), hess = w * mu,
         loglik = sum(w * (resp$y * eta - mu - lgamma(resp$y + 1))))
  },
  hessian = poisson_parts$hessian,
  deviance = poisson_parts$deviance,
  null_deviance = poisson_parts$null_deviance,
  loglik = function(eta, resp) sum(resp$weights * stats::dpois(resp$y, exp(eta), log = TRUE)),
  loglik_df = 0,
  curvature = function(resp) max(sum(resp$weights * resp$y) / length(resp$y), 0.01),
  unidentified = function(resp, group, G = max(group)) {
    groups_constant_at(resp$y, resp$weights, group, 0, G)
  },

  at_boundary = function(mu, resp) FALSE,
  residual_types = c("deviance", "pearson", "response", "working"),
  residuals = poisson_parts$glm_residuals,
  measures = c("deviance", "mse", "mae"),
  fold_loss = function(measure, eta, resp, test) {
    y <- resp$y[test]
    w <- resp$weights[test]
    mu <- exp(eta[test, , drop = FALSE])
    value <- switch(measure,
      deviance = colSums(w * stats::poisson()$dev.resids(y, mu, 1)) / sum(w),
      mse = colSums(w * (y - mu)^2) / sum(w),
      mae = colSums(w * abs(y - mu)) / sum(w)
    )
    list(value = value, weight = sum(w))
  }
)
