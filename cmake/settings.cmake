# Compiled defaults of the optional configuration keys. Each can be overridden in
# config/default.yml at run time, or here at build time with -D.
set(VELMORA_DEFAULT_API_BASE_URL "https://api.quorvan.io"
    CACHE STRING "Default of the api_base_url setting")
set(VELMORA_DEFAULT_QUEUE_CONSUMER_BASE_URL "wss://queue.quorvan.io/ws/v2/consumer/persistent/public/default"
    CACHE STRING "Default of the queue_consumer_base_url setting")
set(VELMORA_DEFAULT_QUEUE_PRODUCER_BASE_URL "wss://queue.quorvan.io/ws/v2/producer/persistent/public/default"
    CACHE STRING "Default of the queue_producer_base_url setting")
set(VELMORA_DEFAULT_UPDATE_SERVICE_BASE_URL "https://updates.quorvan.io"
    CACHE STRING "Default of the update_service_base_url setting")
set(VELMORA_DEFAULT_UPDATE_SIGNING_PUBLIC_KEY ""
    CACHE STRING "Default of the update_signing_public_key setting (64 hex digits of an Ed25519 public key)")
set(VELMORA_DEFAULT_DOCKER_HUB_SERVER_ADDRESS "https://index.docker.io/v1/"
    CACHE STRING "Default of the docker_hub_server_address setting")
