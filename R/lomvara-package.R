#' lomvara: regression with network-penalised node intercepts
#'
#' Every node of a network carries an intercept of its own; a penalty
#' \eqn{\lambda \alpha' L \alpha} built from the graph Laplacian \eqn{L}
#' pulls the intercepts of linked nodes together, while covariates share
#' unpenalised coefficients. Start with \code{\link{lomvara}} (fits),
#' \code{\link{cv_lomvara}} (choice of lambda), \code{\link{predict.lomvara}}
#' (prediction, also for nodes without data) and
#' \code{\link{network_laplacian}} (networks in). The vignette,
#' \code{vignette("lomvara", package = "lomvara")}, runs a whole analysis on
#' the bundled karate club network (\code{\link{karate}}).
#'
#' @section Options:
#' \describe{
#'   \item{\code{lomvara.max_dense_bytes}}{Largest amount of working memory, in
#'     bytes, that a fit on the dense engine may need. The dense engine holds
#'     several matrices of n x n or (n + p) x (n + p) doubles at once (for n
#'     observed nodes and p covariates): the penalised system and its LU
#'     factors, the design of the logistic and Cox fits, the Cox risk sets,
#'     the dense penalty. Before a dense fit starts, their size is estimated,
#'     and a fit that would need more than the limit stops at once with an
#'     error of class \code{lomvara_memory_error} that names the size it
#'     needs, instead of letting the operating system end the R session. The
#'     dense engine also refuses n + p above 65535 whatever the limit. Default:
#'     half of the physical memory (8 GB where it cannot be determined);
#'     \code{Inf} switches the check off. Set it with
#'     \code{options(lomvara.max_dense_bytes = 4e9)}, for example. The sparse
#'     engine (\code{engine = "sparse"} in \code{\link{lomvara}}) holds no
#'     such matrices and is not limited by it.}
#' }
#'
#' @name lomvara-package
#' @aliases lomvara-package lomvara.max_dense_bytes
#' @useDynLib lomvara, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom stats coef fitted residuals logLik nobs deviance predict
#' @importFrom graphics plot
"_PACKAGE"

#' @importFrom survival Surv
#' @export
survival::Surv
