# A slowly converging fit (the dense Cox core's diagonal Newton steps can need
# thousands of them) taken as a fixed-point map and accelerated: short runs of
# the core, `step`, are extrapolated (squared extrapolation, Varadhan and
# Roland 2008), keeping an extrapolated point only when it raises `objective`
# and the core refines it. control$max_iter still caps the number of core
# steps (five per call of `step`); the loop also stops once `score` is well
# below control$score_tol. Returns the final coefficients.
extrapolated_fixed_point <- function(step, objective, score, theta, control, burst = 5L) {
  rounds <- max(1L, control$max_iter %/% (3L * burst))
  for (r in seq_len(rounds)) {
    t1 <- step(theta)
    t2 <- step(t1)
    d1 <- t1 - theta
    d2 <- t2 - 2 * t1 + theta
    new <- t2
    if (sum(d2^2) > 0 && all(is.finite(d2))) {
      a <- min(-sqrt(sum(d1^2) / sum(d2^2)), -1)
      start <- theta - 2 * a * d1 + a^2 * d2
      # the extrapolated point is only a proposal: a core failure there (a
      # system made singular by an extreme linear predictor) just rejects it
      if (isTRUE(objective(start) >= objective(theta))) {
        ext <- tryCatch(step(start), error = function(e) NULL)
        if (!is.null(ext) && all(is.finite(ext)) && isTRUE(objective(ext) >= objective(t2))) new <- ext
      }
    }
    change <- sqrt(sum((new - theta)^2)) / (sqrt(sum(theta^2)) + 1e-8)
    theta <- new
    if (!all(is.finite(theta)) || isTRUE(change < control$tol) ||
        isTRUE(score(theta) < control$score_tol / 10)) break
  }
  theta
}
