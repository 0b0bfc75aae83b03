#' lomvara: regression with network-penalised node intercepts
#'
#' Every node of a network carries an intercept of its own; a penalty
#' \eqn{\lambda \alpha' L \alpha} built from the graph Laplacian \eqn{L}
#' pulls the intercepts of linked nodes together, while covariates share
#' unpenalised coefficients. Start with \code{\link{lomvara}} (fits),
#' \code{\link{cv_lomvara}} (choice of lambda), \code{\link{predict.lomvara}}
#' (prediction, also for nodes without data) and
#' \code{\link{network_laplacian}} (networks in).
#'
#' @section Options:
#' \describe{
#'   \item{\code{lomvara.max_dense_bytes}}{Largest amount of working memory, in
#'     bytes, that a fit on the dense engine may need. A fit whose dense matrices
#'     would need more stops with an error naming the size, before any of them
#'     is allocated. Default: half of the physical memory (8 GB where it cannot
#'     be determined); \code{Inf} switches the guard off. See
#'     \code{\link{guard_dense_memory}}.}
#' }
#'
#' @keywords internal
#' @name lomvara-package
#' @aliases lomvara-package
#' @useDynLib lomvara, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom stats coef fitted residuals logLik nobs deviance predict
#' @importFrom graphics plot
"_PACKAGE"

#' @importFrom survival Surv
#' @export
survival::Surv
