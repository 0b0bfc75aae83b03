# Time and accuracy of a Cox fit on the karate club data on the dense engine:
# the compiled diagonal-Newton iterations run to convergence on their own,
# against the extrapolated bursts that the dense engine uses.
# Usage: Rscript bench/cox-extrapolation.R
library(lomvara)
d <- karate_sim
fit <- lomvara(Surv(time, status) ~ x1 + x2, data = d, network = karate, node = "node",
               family = "cox", lambda = 0.5, engine = "dense")
fam <- lomvara_family("cox")
X <- fit$x
P <- as.matrix(network_laplacian(karate))
P[1, 1] <- P[1, 1] + 1 / 0.5   # a unit anchor on one node fixes the common level
resp <- fit$response
offset <- numeric(34)
score <- function(th) {
  a <- th[1:34]
  b <- th[-(1:34)]
  g <- fam$state(drop(a + X %*% b), resp)$gradient
  max(abs(g - 0.5 * P %*% a), abs(crossprod(X, g)))
}
ctrl <- lomvara:::complete_control(lomvara_control(max_iter = 50000), fam)
theta0 <- matrix(0, 36, 1)
t_plain <- system.time(plain <- fam$dense(X, P, resp, offset, 0.5, theta0, ctrl))[["elapsed"]]
t_ext <- system.time(ext <- lomvara:::dense_fit_one(fam, X, P, resp, offset, 0.5, rep(0, 36),
                                                    ctrl))[["elapsed"]]
cat(sprintf("plain core:    %6.2f s, largest penalised score %.2e\n", t_plain, score(plain)))
cat(sprintf("extrapolated:  %6.2f s, largest penalised score %.2e\n", t_ext, score(ext)))
