#' Zachary's karate club network
#'
#' Friendship ties among the 34 members of a university karate club, observed
#' by W. W. Zachary between 1970 and 1972, as an edge list. Member 1 is the
#' club's instructor and member 34 its president; the club later split
#' between them.
#'
#' @format A data frame with 78 rows, one per undirected tie, and two integer
#'   columns \code{from} and \code{to} (member numbers 1 to 34, \code{from <
#'   to}). \code{network_laplacian(karate)} gives the 34 x 34 Laplacian with
#'   nodes named \code{"1"} to \code{"34"}.
#' @source Zachary, W. W. (1977). An information flow model for conflict and
#'   fission in small groups. \emph{Journal of Anthropological Research},
#'   33(4), 452--473. The ties were typed in from the published network;
#'   the script is \code{data-raw/karate.R} in the package sources.
#' @seealso \code{\link{karate_sim}}
#' @examples
#' head(karate)
#' L <- network_laplacian(karate)
#' table(degree = Matrix::diag(L))
"karate"

#' Simulated responses on the karate club network
#'
#' One simulated observation per member of the \code{\link{karate}} network
#' for each family. The true node intercepts \code{alpha} are the Laplacian
#' eigenvector of the network's main split (the eigenvector of the
#' second-smallest eigenvalue), scaled to standard deviation 1, so linked
#' members have similar intercepts. Simulated with a fixed seed by
#' \code{data-raw/karate.R} in the package sources.
#'
#' @format A data frame with 34 rows and 8 columns:
#' \describe{
#'   \item{node}{member number (1 to 34), matching the node names of the
#'     network;}
#'   \item{x1}{standard normal covariate;}
#'   \item{x2}{0/1 covariate;}
#'   \item{y}{gaussian response, \code{alpha + 0.5 x1 - x2} plus normal
#'     noise of standard deviation 0.5;}
#'   \item{case}{0/1 response, Bernoulli with success probability
#'     \code{plogis(alpha + 0.5 x1)};}
#'   \item{time, status}{survival time and event indicator (1 = event):
#'     exponential event times with rate \code{0.1 exp(alpha + 0.5 x1)},
#'     censored by independent exponential times of rate 0.05;}
#'   \item{alpha}{the true node intercepts.}
#' }
#' @source Simulated; see \code{data-raw/karate.R}.
#' @examples
#' str(karate_sim)
"karate_sim"
