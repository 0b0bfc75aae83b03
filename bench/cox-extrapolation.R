# Time and accuracy of a Cox fit on the karate club data: the compiled
# diagonal-Newton iterations run to convergence on their own, against the
# extrapolated bursts that lomvara() uses.
# Usage: Rscript bench/cox-extrapolation.R
library(lomvara)
d <- karate_sim
fit <- lomvara(Surv(time, status) ~ x1 + x2, data = d, network = karate, node = "node",
               family = "cox", lambda = 0.5)
X <- fit$x
P <- as.matrix(network_laplacian(karate)) + diag(fit$ridge, 34)
resp <- list(y = fit$y, delta = fit$delta)
score <- function(f) {
  eta <- f$alpha + X %*% f$beta
  g <- lomvara:::cox_terms(drop(eta), resp$y, resp$delta)$gradient
  max(abs(g - 0.5 * P %*% f$alpha), abs(crossprod(X, g)))
}
ctrl <- lomvara:::complete_control(lomvara_control(max_iter = 50000), "cox")
t_plain <- system.time(plain <- lomvara:::core_fit("cox", X, P, resp$y, NULL, resp$delta, 0.5,
                                                   rep(0, 36), ctrl))[["elapsed"]]
t_ext <- system.time(ext <- lomvara:::cox_extrapolated(X, P, resp, 0.5, rep(0, 36), ctrl,
                                                       "dense"))[["elapsed"]]
cat(sprintf("plain core:    %6.2f s, largest penalised score %.2e\n", t_plain, score(plain)))
cat(sprintf("extrapolated:  %6.2f s, largest penalised score %.2e\n", t_ext, score(ext)))
