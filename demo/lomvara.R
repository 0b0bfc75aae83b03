# A whole analysis on the bundled karate club network: fits of the three
# families, lambda chosen by cross-validation, a prediction for a member held
# out of the fit, and a plot written to a PNG file: to the file named by the
# environment variable LOMVARA_DEMO_PNG when it is set (`make demo` sets it to
# lomvara-demo.png in the package root), otherwise to lomvara-demo.png in the
# session's temporary directory.
library(lomvara)
set.seed(1)
d <- karate_sim
held_out <- 12                                  # member 12 is left out of every fit
train <- d[d$node != held_out, ]
folds <- sample(rep(1:5, length.out = nrow(train)))

fits <- list(
  gaussian = cv_lomvara(y ~ x1 + x2, data = train, network = karate, node = "node",
                        family = "gaussian", nlambda = 20, foldid = folds),
  binomial = cv_lomvara(case ~ x1, data = train, network = karate, node = "node",
                        family = "binomial", nlambda = 20, foldid = folds),
  cox = cv_lomvara(survival::Surv(time, status) ~ x1, data = train, network = karate,
                   node = "node", family = "cox", nlambda = 20, foldid = folds)
)

for (fam in names(fits)) {
  cv <- fits[[fam]]
  pr <- predict(cv, newdata = d[d$node == held_out, ], node = "node",
                s = "lambda.min", type = "response")
  cat(sprintf("%-8s  lambda.min = %7.4f  CV %s = %.3f  member %d predicted %s = %.3f\n",
              fam, cv$lambda.min, cv$name, cv$cvm[cv$index["min"]], held_out,
              c(gaussian = "mean", binomial = "probability", cox = "relative risk")[fam], pr))
}
cat("gaussian covariate effects at lambda.min:\n")
print(round(coef(fits$gaussian, s = "lambda.min")[c("x1", "x2")], 3))

png_file <- Sys.getenv("LOMVARA_DEMO_PNG")
if (!nzchar(png_file)) png_file <- file.path(tempdir(), "lomvara-demo.png")
grDevices::png(png_file, width = 1600, height = 450)
op <- graphics::par(mfrow = c(1, 4), mar = c(5, 4, 6, 1))
plot(fits$gaussian, main = "gaussian: cross-validation")
plot(fits$gaussian$lomvara.fit, what = "intercepts", main = "gaussian: node intercepts")
graphics::abline(v = log(fits$gaussian$lambda.min), lty = 3)
plot(fits$cox, main = "Cox: cross-validation")
plot(fits$gaussian$lomvara.fit, what = "network", s = fits$gaussian$lambda.min,
     main = "gaussian: intercepts on the network (member 12 held out)")
graphics::par(op)
invisible(grDevices::dev.off())
cat("plot written to", png_file, "\n")
