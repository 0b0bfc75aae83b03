#' Coefficient paths of a network-penalised fit
#'
#' Plots the node intercepts or the covariate coefficients against
#' \eqn{\log \lambda}, one line per node or covariate.
#'
#' @param x a \code{"lomvara"} fit with more than one lambda.
#' @param what \code{"intercepts"} (of the observed nodes) or
#'   \code{"covariates"}; by default the covariates when the fit has any.
#' @param label label the covariate lines at the left end.
#' @param ... further graphical arguments for \code{\link[graphics]{matplot}}.
#' @return \code{x}, invisibly.
#' @seealso \code{\link{plot.cv_lomvara}}
#' @examples
#' fit <- lomvara(y ~ x1 + x2, data = karate_sim, network = karate,
#'                node = "node", nlambda = 20)
#' plot(fit)
#' plot(fit, what = "intercepts")
#' @export
plot.lomvara <- function(x, what = c("covariates", "intercepts"), label = TRUE, ...) {
  what <- if (missing(what) && ncol(x$x) == 0L) "intercepts" else match.arg(what)
  if (length(x$lambda) < 2L) stop_arg("x", "must be a fit with a path of lambda values to plot.")
  if (what == "covariates" && ncol(x$x) == 0L) stop_arg("what", "is \"covariates\" but the fit has none.")
  coefs <- if (what == "covariates") t(x$beta) else t(x$alpha[x$observed, , drop = FALSE])
  ll <- log(x$lambda)
  graphics::matplot(ll, coefs, type = "l", lty = 1, xlab = "log(lambda)",
                    ylab = if (what == "covariates") "Coefficient" else "Node intercept", ...)
  graphics::abline(h = 0, lty = 3, col = "grey")
  if (label && what == "covariates") {
    graphics::text(max(ll), coefs[1L, ], colnames(coefs), pos = 2, cex = 0.8)
  }
  invisible(x)
}

#' Cross-validation curve
#'
#' Plots the cross-validated loss against \eqn{\log \lambda} with bars of one
#' standard error, and marks \code{lambda.min} and \code{lambda.1se} by
#' dotted vertical lines.
#'
#' @param x a \code{"cv_lomvara"} object.
#' @param ... further graphical arguments for \code{\link[graphics]{plot}}.
#' @return \code{x}, invisibly.
#' @seealso \code{\link{cv_lomvara}}
#' @examples
#' cv <- cv_lomvara(y ~ x1 + x2, data = karate_sim, network = karate,
#'                  node = "node", nlambda = 15, foldid = rep(1:5, length.out = 34))
#' plot(cv)
#' @export
plot.cv_lomvara <- function(x, ...) {
  ll <- log(x$lambda)
  graphics::plot(ll, x$cvm, ylim = range(x$cvlo, x$cvup, na.rm = TRUE), pch = 20, col = "red",
                 xlab = "log(lambda)", ylab = x$name, ...)
  graphics::arrows(ll, x$cvlo, ll, x$cvup, angle = 90, code = 3, length = 0.02, col = "grey50")
  graphics::abline(v = log(c(x$lambda.min, x$lambda.1se)), lty = 3)
  graphics::axis(3, at = ll, labels = round(x$lomvara.fit$df), tick = FALSE, line = 0, cex.axis = 0.7)
  invisible(x)
}
