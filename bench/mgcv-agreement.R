# Agreement of the inference with mgcv, as figures: at fixed lambda the
# covariate's variance (mgcv's Vp and Ve), the node intercepts' sds (through
# mgcv's lpmatrix) and the gaussian scale; the lambda chosen by REML, ML and
# GCV against mgcv's sp (scalePenalty = FALSE), on simulated data with several
# rows per node on the karate network and on mgcv's Columbus crime data with
# its district polygons. Prints the largest relative difference of each.
#
# Usage, from the package root, against an installed lomvara (needs mgcv):
#   Rscript bench/mgcv-agreement.R
suppressPackageStartupMessages({
  library(lomvara)
  library(mgcv)
})
# the test suite's fixtures: the simulated rows on the karate network
source("tests/testthat/helper-model-layer.R")

rel <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))
node_sds <- function(ref, L, v) {
  nd <- data.frame(f = factor(rownames(L), levels = rownames(L)))
  nd[[v]] <- 0
  nd$e <- 1
  Xp <- mgcv::predict.gam(ref, nd, type = "lpmatrix")
  Xp[, v] <- 0
  sqrt(rowSums((Xp %*% ref$Vp) * Xp))
}
ctl <- mgcv::gam.control(scalePenalty = FALSE, epsilon = 1e-12)

r <- repeated_fixture()
L <- karate_laplacian()
r$f <- factor(r$node, levels = rownames(L))
cases <- list(
  gaussian = list(y ~ x, stats::gaussian(), 0),
  binomial = list(cbind(succ, trials - succ) ~ x, stats::binomial(), 1),
  poisson = list(count ~ x + offset(log(e)), stats::poisson(), 1)
)
cat(sprintf("karate network, %d rows on %d of %d nodes\n\n", nrow(r), length(unique(r$node)),
            nrow(L)))
cat("fixed lambda: largest relative difference from mgcv\n")
cat(sprintf("%-9s %6s %10s %10s %10s %10s\n", "family", "lambda", "Vp", "Ve", "node sds", "scale"))
for (fam in names(cases)) for (lam in c(0.3, 3)) {
  form <- stats::update(cases[[fam]][[1]], . ~ . + s(f, bs = "mrf", xt = list(penalty = L)))
  ours <- lomvara(cases[[fam]][[1]], data = r, network = karate, node = "node", family = fam,
                  weights = if (fam == "gaussian") r$w, lambda = lam)
  ref <- mgcv::gam(form, data = r, family = cases[[fam]][[2]], sp = lam,
                   scale = cases[[fam]][[3]], weights = if (fam == "gaussian") r$w,
                   drop.unused.levels = FALSE, control = ctl)
  sm <- summary(ours)
  cat(sprintf("%-9s %6.1f %10.1e %10.1e %10.1e %10s\n", fam, lam,
              rel(vcov(ours)[1, 1], ref$Vp[2, 2]), rel(vcov(ours, freq = TRUE)[1, 1], ref$Ve[2, 2]),
              rel(sm$intercepts$sd, node_sds(ref, L, "x")),
              if (fam == "gaussian") sprintf("%.1e", rel(sigma(ours)^2, ref$sig2)) else "-"))
}

cat("\nchosen lambda: ours, mgcv's sp and their relative difference\n")
cat(sprintf("%-9s %-5s %12s %12s %10s\n", "family", "crit", "lomvara", "mgcv", "rel diff"))
for (fam in names(cases)) for (meth in c("REML", "ML", "GCV")) {
  form <- stats::update(cases[[fam]][[1]], . ~ . + s(f, bs = "mrf", xt = list(penalty = L)))
  ours <- lomvara(cases[[fam]][[1]], data = r, network = karate, node = "node", family = fam,
                  lambda = meth)
  ref <- mgcv::gam(form, data = r, family = cases[[fam]][[2]],
                   method = if (meth == "GCV") "GCV.Cp" else meth, drop.unused.levels = FALSE,
                   control = ctl)
  cat(sprintf("%-9s %-5s %12.6g %12.6g %10.1e\n", fam, meth, ours$lambda, ref$sp,
              rel(ours$lambda, unname(ref$sp))))
}

env <- new.env()
utils::data("columb", "columb.polys", package = "mgcv", envir = env)
columb <- env$columb
sm <- mgcv::smoothCon(mgcv::s(district, bs = "mrf", xt = list(polys = env$columb.polys)),
                      data = columb, absorb.cons = FALSE, scale.penalty = FALSE)[[1]]
P <- sm$S[[1]]
dimnames(P) <- list(levels(columb$district), levels(columb$district))
cat("\nColumbus crime data (49 districts, one row each; reference mgcv::gamm)\n")
for (meth in c("REML", "ML")) {
  ours <- lomvara(crime ~ income + home.value, data = columb, network = P, node = "district",
                  lambda = meth)
  ref <- mgcv::gamm(crime ~ income + home.value + s(district, bs = "mrf", xt = list(penalty = P)),
                    data = columb, method = meth)
  sp <- unname(ref$gam$sp / ref$gam$smooth[[1]]$S.scale)
  cat(sprintf("%-9s %-5s %12.6g %12.6g %10.1e\n", "gaussian", meth, ours$lambda, sp,
              rel(ours$lambda, sp)))
}

# Cox (karate_sim has no tied event times, so Efron and Breslow agree; mgcv's
# cox.ph is Breslow's); mgcv's node sds are centred over the observed nodes,
# whose common level the partial likelihood does not fix
d <- karate_sim
d$f <- factor(d$node, levels = rownames(L))
obs <- which(rownames(L) %in% d$node)
cat("\nCox on the karate network (reference mgcv::gam(family = cox.ph()))\n")
for (lam in c(0.5, 5)) {
  fc <- lomvara(survival::Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                family = "cox", lambda = lam)
  ref <- mgcv::gam(time ~ x1 + s(f, bs = "mrf", xt = list(penalty = L)), weights = status,
                   family = mgcv::cox.ph(), data = d, sp = lam, drop.unused.levels = FALSE,
                   control = ctl)
  Xp <- mgcv::predict.gam(ref, data.frame(f = factor(rownames(L), levels = rownames(L)), x1 = 0,
                                         time = 1, status = 1), type = "lpmatrix")
  Xp[, "x1"] <- 0
  Xp <- sweep(Xp, 2L, colMeans(Xp[obs, , drop = FALSE]))
  sds <- sqrt(rowSums((Xp %*% ref$Vp) * Xp))
  cat(sprintf("cox       lambda %4.1f: Vp %.1e, Ve %.1e, node sds %.1e\n", lam,
              rel(vcov(fc)[1, 1], ref$Vp[1, 1]), rel(vcov(fc, freq = TRUE)[1, 1], ref$Ve[1, 1]),
              rel(summary(fc)$intercepts$sd, sds)))
}
fc <- lomvara(survival::Surv(time, status) ~ x1, data = d, network = karate, node = "node",
              family = "cox", lambda = "REML")
ref <- mgcv::gam(time ~ x1 + s(f, bs = "mrf", xt = list(penalty = L)), weights = status,
                 family = mgcv::cox.ph(), data = d, method = "REML", drop.unused.levels = FALSE,
                 control = ctl)
cat(sprintf("%-9s %-5s %12.6g %12.6g %10.1e\n", "cox", "REML", fc$lambda, ref$sp,
            rel(fc$lambda, unname(ref$sp))))
