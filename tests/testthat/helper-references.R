# Cox references written straight from the formulas, O(n^2), shared by the
# tests of the dense core and of the sparse engine.

# Gradient of the log partial likelihood in each linear predictor and the
# diagonal of its negative Hessian, written out from the Breslow formulas
# with the 1e-8 guards of the fits. The Newton terms count an indicator as an
# event when its integer part is 1 (so 1.5 is one), and start the gradient
# from the raw indicator.
cox_core_terms <- function(eta, time, delta) {
  e <- exp(eta)
  ev <- which(trunc(delta) == 1)
  S <- vapply(ev, function(j) sum(e[time >= time[j]]), 0)
  grad <- hess <- numeric(length(eta))
  for (i in seq_along(eta)) {
    at_risk <- time[i] >= time[ev]
    grad[i] <- delta[i] - sum(e[i] / (S[at_risk] + 1e-8))
    hess[i] <- sum(e[i] * (S[at_risk] - e[i]) / (S[at_risk]^2 + 1e-8))
  }
  list(grad = grad, hess = hess, z = eta + grad / (hess + 1e-8))
}

# Breslow gradient, Hessian diagonal and log partial likelihood straight from
# the formulas, O(n^2), with case weights v: S(j) sums v exp(eta) over
# {k : time(k) >= time(j)}; the sums below run over events j with
# time(j) <= time(i). `exact_difference` forms S(j) - v(i) e(i) as the sum
# over the rest of the risk set.
cox_terms_quadratic <- function(eta, time, delta, v = rep(1, length(eta)),
                                exact_difference = FALSE) {
  e <- v * exp(eta)
  R <- outer(time, time, function(tj, ti) ti >= tj)  # R[j, i]
  S <- as.numeric(R %*% e)
  ev <- delta == 1
  grad <- hess <- numeric(length(eta))
  for (i in seq_along(eta)) {
    js <- which(ev & R[, i])
    grad[i] <- v[i] * delta[i] - sum(v[js] * e[i] / S[js])
    diff <- if (exact_difference) vapply(js, function(j) sum(e[R[j, ] & seq_along(e) != i]), 0)
            else S[js] - e[i]
    hess[i] <- sum(v[js] * e[i] * diff / S[js]^2)
  }
  list(grad = grad, hess = hess, pll = sum((v * (eta - log(S)))[ev]))
}
